# The channel library logs under the name "Pylox": with Pylox.ini switched on in the log folder
# (the machine setting DebugPath), a program using the library writes an encrypted log whose
# header and export entries read back with the configured key.
set(dir ${WORK_DIR}/library-logging)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})
file(WRITE ${dir}/registry.ini "[\\Software\\Ostrel Software]\nDebugPath=${dir}/\nLogKey=test key\n")
file(WRITE ${dir}/Pylox.ini "[DEBUG]\nEnabled=True\n")

set(ENV{SOLVANTA_REGISTRY} ${dir}/registry.ini)
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "program failed (${rc}): ${out} ${err}")
endif()

get_filename_component(program_name ${PROGRAM} NAME)
file(GLOB logs ${dir}/libSolvanta.Channels_${program_name}_*.sil)
list(FILTER logs EXCLUDE REGEX "-error\\.sil$")
list(LENGTH logs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one main log in ${dir}, found: ${logs}")
endif()

execute_process(COMMAND ${READER} --key "test key" ${logs} RESULT_VARIABLE rc OUTPUT_VARIABLE text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "reader failed (${rc})")
endif()
foreach(expected "Lib.Name: " "[Enter] Solvanta.Channels.VirtualChannelInit" "Result:0"
                 "NotifyEvent ChannelMgr:$00000001 Handle:0 Event:0")
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the log lacks \"${expected}\":\n${text}")
  endif()
endforeach()
# The start time is noted when the library is loaded, not left at zero.
if(NOT text MATCHES "Lib\\.StartTime: 2[0-9][0-9][0-9]-")
  message(FATAL_ERROR "no plausible Lib.StartTime in the header:\n${text}")
endif()
if(text MATCHES "Lib\\.StartTime: 1970-")
  message(FATAL_ERROR "Lib.StartTime left at zero")
endif()
file(REMOVE_RECURSE ${dir})
