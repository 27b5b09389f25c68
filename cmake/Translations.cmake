# The Qt windows' translations: translations/solvanta_<lang>.ts compiled by lrelease into .qm files
# that go into the target as the Qt resource NAME under ":/i18n/" (solvanta_de.qm, ...), loaded by
# the code with Q_INIT_RESOURCE(NAME) and QTranslator. The same sources feed the table of the
# code without Qt (runtime/CMakeLists.txt).
set(SOLVANTA_TS_FILES ${PROJECT_SOURCE_DIR}/translations/solvanta_de.ts)

function(solvanta_add_qt_translations target name)
  find_package(Qt6 REQUIRED COMPONENTS LinguistTools)
  qt6_add_lrelease(${target} TS_FILES ${SOLVANTA_TS_FILES} OPTIONS -silent
                   QM_FILES_OUTPUT_VARIABLE qm_files)
  qt6_add_resources(${target} ${name} PREFIX /i18n BASE ${CMAKE_CURRENT_BINARY_DIR}
                    FILES ${qm_files})
endfunction()
