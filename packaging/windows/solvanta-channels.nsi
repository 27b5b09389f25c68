; The Windows installer of Solvanta Channels: one 32-bit installer for both kinds of machine.
;
;   the user's machine  the Agent (when the build has it), the print plug-in it loads and the
;                       channel library they share; a start-menu entry and a start at every login
;   the session host    the channel library with the gateway connector it starts beside it and
;                       solvanta-print, with their settings files
;
; Both go into one folder, "Program Files (x86)\Solvanta Channels" on 64-bit Windows: the channel
; library starts the gateway connector from its own folder, and the Agent and its plug-ins must
; load the one library file the installation key names, so one copy serves both.
;
; Made by scripts/package-windows.sh, which passes:
;   BIN      the folder of the i686 build's programs (build-win32/bin)
;   VERSION  the version, a.b.c
;   OUTFILE  the installer to write
;   AGENT    defined when the build has Solvanta.Channels.Agent.exe
;
; Silent: Setup.exe /S [/AGENT=0] [/SESSION=0] [/D=folder] installs both parts unless one is
; turned off; "Uninstall.exe /S" takes everything away again.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include x64.nsh

!ifndef BIN | VERSION | OUTFILE
  !error "BIN, VERSION and OUTFILE must be given (-DBIN=... -DVERSION=... -DOUTFILE=...)"
!endif

!define PRODUCT "Solvanta Channels"
!define PUBLISHER "Ostrel Software"
; The installation key: the loader of the channel library (the Agent's and every plug-in's) opens
; it read-only under HKEY_LOCAL_MACHINE and loads the library from the folder in TargetDir_x86.
; Written in the 32-bit view, which on 64-bit Windows is the Wow6432Node key the loader tries
; first; on 32-bit Windows it is the key itself, the loader's second try.
!define INSTALL_KEY "SOFTWARE\Ostrel Software\Setups\Solvanta\Pylox"
!define INSTALL_KEY_PARENT "SOFTWARE\Ostrel Software\Setups\Solvanta"
!define INSTALL_KEY_SETUPS "SOFTWARE\Ostrel Software\Setups"
!define TARGET_DIR_VALUE "TargetDir_x86"
; The logging settings of every program and library of the machine: DebugPath names the folder of
; Pylox.ini, LogKey the key the logs are encrypted with.
!define LOG_KEY "Software\Ostrel Software"
!define LOG_KEY_VALUE "LogKey"
!define LOG_DEBUG_PATH_VALUE "DebugPath"
; The Agent's own autostart setting uses the same value name under the user's Run key. This entry
; adds /login, which tells the Agent it was started for every user: a user who turned start at
; login off in the Agent gets none from it; the single-instance check takes both starts for one.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Solvanta Channels Agent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\SolvantaChannels"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"
; With SetShellVarContext all (every section that uses it), $APPDATA is the folder of every
; user's application data, C:\ProgramData.
!define DATA_DIR "$APPDATA\Solvanta"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES32\${PRODUCT}"
; A reinstallation or upgrade goes where the installation key says.
InstallDirRegKey HKLM "${INSTALL_KEY}" "${TARGET_DIR_VALUE}"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var LogKeyText

; Every installation has a log key of its own in place of the public one the programs fall back
; to: 32 bytes of the system's random generator, written as 64 hexadecimal digits.
Function MakeLogKey
  StrCpy $LogKeyText ""
  System::Alloc 32
  Pop $0
  System::Call "advapi32::SystemFunction036(p r0, i 32) i .r1"
  ${If} $1 == 0
    System::Free $0
    SetErrorLevel 2
    MessageBox MB_ICONSTOP "Cannot read 32 random bytes for the log key." /SD IDOK
    Quit
  ${EndIf}
  ${For} $2 0 31
    IntOp $3 $0 + $2
    System::Call "*$3(&i1 .r4)"
    IntOp $4 $4 & 0xFF
    IntFmt $5 "%02x" $4
    StrCpy $LogKeyText "$LogKeyText$5"
  ${Next}
  System::Free $0
  StrLen $1 $LogKeyText
  ${If} $1 != 64
    SetErrorLevel 2
    MessageBox MB_ICONSTOP "Cannot make the log key." /SD IDOK
    Quit
  ${EndIf}
FunctionEnd

Section "-common" SecCommon
  SetRegView 32
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${BIN}\Solvanta.Channels.dll"
  WriteRegStr HKLM "${INSTALL_KEY}" "${TARGET_DIR_VALUE}" "$INSTDIR\"

  ; The machine's log key stays what it is across upgrades: the logs written so far need it.
  ClearErrors
  ReadRegStr $0 HKLM "${LOG_KEY}" "${LOG_KEY_VALUE}"
  ${If} ${Errors}
  ${OrIf} $0 == ""
    Call MakeLogKey
    WriteRegStr HKLM "${LOG_KEY}" "${LOG_KEY_VALUE}" "$LogKeyText"
    StrCpy $LogKeyText ""
  ${EndIf}
  WriteRegStr HKLM "${LOG_KEY}" "${LOG_DEBUG_PATH_VALUE}" "${DATA_DIR}\"
  ; The logging settings: kept when they exist (an administrator may have switched logging on).
  CreateDirectory "${DATA_DIR}\Logs"
  SetOutPath "${DATA_DIR}"
  SetOverwrite off
  File "Pylox.ini"
  SetOverwrite on
  ${IfNot} ${FileExists} "${DATA_DIR}\Pylox.ini"
    DetailPrint "Cannot write ${DATA_DIR}\Pylox.ini"
  ${EndIf}
  ReadINIStr $0 "${DATA_DIR}\Pylox.ini" "DEBUG" "LogDir"
  ${If} $0 == ""
    WriteINIStr "${DATA_DIR}\Pylox.ini" "DEBUG" "LogDir" "${DATA_DIR}\Logs\"
  ${EndIf}
  ; Every user's programs write their logs there; each file is its creator's (CREATOR OWNER),
  ; the other users may add files but not read or change those of others.
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "${DATA_DIR}\Logs" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-3-0:(OI)(CI)(IO)F *S-1-5-32-545:(WD,AD,X,RA,REA,RC)'
  Pop $0
  ${If} $0 != 0
    DetailPrint "icacls could not set the rights of ${DATA_DIR}\Logs ($0)"
  ${EndIf}

  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "User's machine: Agent and print plug-in" SecAgent
  SetRegView 32
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${BIN}\Solvanta.Channels.Print.dll"
!ifdef AGENT
  File "${BIN}\Solvanta.Channels.Agent.exe"
  ; The working folder of the entry is the installation folder, where the Agent's plug-ins are.
  CreateDirectory "${MENU_FOLDER}"
  CreateShortcut "${MENU_FOLDER}\Solvanta Agent.lnk" "$INSTDIR\Solvanta.Channels.Agent.exe" "" \
    "$INSTDIR\Solvanta.Channels.Agent.exe" 0
  ; Once per login of every user of the machine.
  WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\Solvanta.Channels.Agent.exe" /login'
!else
  DetailPrint "This installer has no Agent: only the print plug-in and the channel library."
!endif
SectionEnd

Section "Session host: gateway connector and solvanta-print" SecSession
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${BIN}\Solvanta.Channels.GwConnector.exe"
  File "${BIN}\solvanta-print.exe"
  ; Settings an administrator edits: an upgrade keeps them.
  SetOverwrite off
  File "Solvanta.Channels.ini"
  File "Solvanta.Channels.GwConnector.ini"
  SetOverwrite on
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
!ifdef AGENT
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAgent} "The Agent, which starts at every login, and the print plug-in: for the machine with the printers."
!else
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAgent} "The print plug-in (this installer was made without the Agent)."
!endif
  !insertmacro MUI_DESCRIPTION_TEXT ${SecSession} "The gateway connector and solvanta-print: for the machine the remote sessions run on."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  SetRegView 32
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AGENT=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == "0"
    !insertmacro UnselectSection ${SecAgent}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/SESSION=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == "0"
    !insertmacro UnselectSection ${SecSession}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 32
FunctionEnd

Section "Uninstall"
  SetRegView 32
  SetShellVarContext all
  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
  Delete "${MENU_FOLDER}\Solvanta Agent.lnk"
  RMDir "${MENU_FOLDER}"

  ; A program still running keeps its file until the next restart.
  Delete /REBOOTOK "$INSTDIR\Solvanta.Channels.Agent.exe"
  Delete /REBOOTOK "$INSTDIR\Solvanta.Channels.Print.dll"
  Delete /REBOOTOK "$INSTDIR\Solvanta.Channels.GwConnector.exe"
  Delete /REBOOTOK "$INSTDIR\solvanta-print.exe"
  Delete /REBOOTOK "$INSTDIR\Solvanta.Channels.dll"
  Delete "$INSTDIR\Solvanta.Channels.ini"
  Delete "$INSTDIR\Solvanta.Channels.GwConnector.ini"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"

  ; The logs are encrypted with the machine's key, which goes with them.
  RMDir /r "${DATA_DIR}\Logs"
  Delete "${DATA_DIR}\Pylox.ini"
  RMDir "${DATA_DIR}"
  DeleteRegValue HKLM "${LOG_KEY}" "${LOG_KEY_VALUE}"
  DeleteRegValue HKLM "${LOG_KEY}" "${LOG_DEBUG_PATH_VALUE}"
  DeleteRegKey HKLM "${INSTALL_KEY}"
  DeleteRegKey /ifempty HKLM "${INSTALL_KEY_PARENT}"
  DeleteRegKey /ifempty HKLM "${INSTALL_KEY_SETUPS}"
  DeleteRegKey /ifempty HKLM "${LOG_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
