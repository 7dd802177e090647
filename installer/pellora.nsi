; Pellora's Windows installer: a per-machine install into Program Files, Start-menu shortcuts
; for the program and for a command prompt with pellora-cli, the program folder on the user's
; PATH, and an uninstaller listed in Apps. English and Korean, chosen by the user's Windows
; language, the silent install's too.
;
; Built by installer/make-installer, which defines
;   VERSION        the version text the program reports (its appinfo.ini)
;   VERSION_QUAD   the same as four numbers, when it has that form (file properties)
;   BIN_DIR        the build's bin folder: pellora.exe and resources\, maybe locale\ and
;                  pellora-cli.exe
;   OUT_FILE       the installer to write
;   LICENSE_FILE   Pellora's licence, shown on the licence page and installed as LICENSE.txt
;   NOTICES_FILE   the notices of the libraries built into the programs, installed as
;                  THIRD-PARTY-NOTICES.txt
;
; Options, also with /S:
;   /IMMEDIATE=1       real-time download: notification server, automatic download and tray
;   /PORT=<number>     the notification server's port, 1024 to 65535
;   /PATH=0            leave the user's PATH alone (the components page's box, on by default)
;   /SERVICE=1         run pellora-cli watch as a Windows service (the components page's box,
;                      off by default); the uninstaller removes the service
; The first two reach the program through install_options.ini beside its configuration file,
; which the program applies at its next start and then deletes. Only values the program
; accepts are written, and no file at all when no option was given.
;
; The uninstaller keeps the user's settings, history, logs and stored secrets unless the
; box on its components page is ticked, or /REMOVEDATA is given.

Target amd64-unicode ; the 32-bit stub does not start on 64-bit-only systems such as Wine
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh
!include WinMessages.nsh

!macro REQUIRE_DEFINE NAME
  !ifndef ${NAME}
    !error "${NAME} is not defined: build with installer/make-installer"
  !endif
!macroend
!insertmacro REQUIRE_DEFINE VERSION
!insertmacro REQUIRE_DEFINE BIN_DIR
!insertmacro REQUIRE_DEFINE OUT_FILE
!insertmacro REQUIRE_DEFINE LICENSE_FILE
!insertmacro REQUIRE_DEFINE NOTICES_FILE

!define APP_NAME "Pellora"
!define PUBLISHER "Pellora"
!define EXE_NAME "pellora.exe"
!define CLI_NAME "pellora-cli.exe"
; The program's own file names: its configuration, and the options file it reads beside it.
!define CONFIG_FILE "Pellora_config.toml"
!define OPTIONS_FILE "install_options.ini"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"
; Where the program puts its start-with-Windows entry (value name APP_NAME).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The language the installation ran in, which its uninstaller speaks too.
!define PRODUCT_KEY "Software\${APP_NAME}"
!define LANGUAGE_VALUE "Installer Language"
; The console shortcut's name in each language: the uninstaller removes whichever is there.
!define CLI_SHORTCUT_ENGLISH "${APP_NAME} Command Prompt"
!define CLI_SHORTCUT_KOREAN "${APP_NAME} 명령 프롬프트"
; The command that removes what Pellora stored for the user: the credential-store entries,
; the configuration, the history, the logs, and the data folder when it is then empty.
!define FORGET_ARGUMENTS "forget --all --yes"

Name "${APP_NAME} ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${APP_NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"
; The uninstaller lists what it removed, pellora-cli's lines among them.
ShowUninstDetails show

Var PathOption       ; the /PATH= value when it was neither 0 nor 1, for the warning
Var DataDir          ; the user's data folder (%LOCALAPPDATA%\Pellora)
Var DataPlaces       ; where the user's files are, as the uninstaller names them
Var ServiceStopped   ; 1 when the installer stopped a running service, to start it again

!define MUI_ICON "${BIN_DIR}\resources\icon.ico"
!define MUI_UNICON "${BIN_DIR}\resources\icon.ico"
!define MUI_ABORTWARNING
; The description under the list, which leaves the list the width for long names. One layout
; for the installer's and the uninstaller's components page alike.
!define MUI_COMPONENTSPAGE_SMALLDESC

!define MUI_LICENSEPAGE_TEXT_TOP "$(LICENSE_TOP)"
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; No "run now" box: the installer runs elevated, and the program must start as the user.
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_PAGE_HEADER_TEXT "$(UN_DATA_HEADER)"
!define MUI_PAGE_HEADER_SUBTEXT "$(UN_DATA_SUBHEADER)"
!define MUI_COMPONENTSPAGE_TEXT_TOP "$(UN_DATA_TOP)"
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
; The first language is the one for a system in any other language.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Korean"

; Every text of this script in both languages; $R3, $R4, $INSTDIR and $DataPlaces are filled
; in when the text is shown.
LangString LICENSE_TOP ${LANG_ENGLISH} "Pellora is free software under the MIT licence."
LangString LICENSE_TOP ${LANG_KOREAN} "Pellora는 MIT 라이선스의 자유 소프트웨어입니다."
LangString SEC_PATH ${LANG_ENGLISH} "Add pellora-cli to my PATH"
LangString SEC_PATH ${LANG_KOREAN} "내 PATH에 pellora-cli 추가"
LangString SEC_PATH_DESC ${LANG_ENGLISH} "Adds the program folder to your own PATH, so that pellora-cli runs in any command prompt. Uninstalling removes that entry again."
LangString SEC_PATH_DESC ${LANG_KOREAN} "프로그램 폴더를 사용자 PATH에 추가하여 어느 명령 프롬프트에서나 pellora-cli를 실행할 수 있게 합니다. 제거하면 이 항목도 다시 지워집니다."
LangString SEC_SERVICE ${LANG_ENGLISH} "Run as a Windows service"
LangString SEC_SERVICE ${LANG_KOREAN} "Windows 서비스로 실행"
LangString SEC_SERVICE_DESC ${LANG_ENGLISH} "Downloads scans without anyone logged in: pellora-cli watch as a service of its own account that starts with Windows, with its own settings in %ProgramData%\${APP_NAME} (pellora-cli --config-dir)."
LangString SEC_SERVICE_DESC ${LANG_KOREAN} "로그인한 사용자가 없어도 스캔을 다운로드합니다. pellora-cli watch를 Windows와 함께 시작하는 자체 계정의 서비스로 실행하며, 설정은 %ProgramData%\${APP_NAME}에 따로 둡니다(pellora-cli --config-dir)."
LangString WARN_SERVICE ${LANG_ENGLISH} "The Windows service could not be installed (pellora-cli service install: $R3); the details say why."
LangString WARN_SERVICE ${LANG_KOREAN} "Windows 서비스를 설치하지 못했습니다(pellora-cli service install: $R3). 세부 정보에 이유가 나와 있습니다."
LangString SEC_MAIN_DESC ${LANG_ENGLISH} "The program, pellora-cli and their Start-menu shortcuts."
LangString SEC_MAIN_DESC ${LANG_KOREAN} "프로그램, pellora-cli 및 시작 메뉴 바로 가기입니다."
LangString CLI_SHORTCUT ${LANG_ENGLISH} "${CLI_SHORTCUT_ENGLISH}"
LangString CLI_SHORTCUT ${LANG_KOREAN} "${CLI_SHORTCUT_KOREAN}"
LangString CLI_SHORTCUT_DESC ${LANG_ENGLISH} "A command prompt in which pellora-cli runs"
LangString CLI_SHORTCUT_DESC ${LANG_KOREAN} "pellora-cli를 바로 실행할 수 있는 명령 프롬프트"
LangString WARN_IMMEDIATE ${LANG_ENGLISH} "Ignored /IMMEDIATE=$R3: only 1 switches real-time download on."
LangString WARN_IMMEDIATE ${LANG_KOREAN} "/IMMEDIATE=$R3 옵션을 무시했습니다. 실시간 다운로드는 1로만 켤 수 있습니다."
LangString WARN_PORT ${LANG_ENGLISH} "Ignored /PORT=$R3: the port must be a number from 1024 to 65535."
LangString WARN_PORT ${LANG_KOREAN} "/PORT=$R3 옵션을 무시했습니다. 포트는 1024에서 65535 사이의 숫자여야 합니다."
LangString WARN_PATH_OPTION ${LANG_ENGLISH} "Ignored /PATH=$R3: 0 leaves your PATH alone, 1 adds the program folder."
LangString WARN_PATH_OPTION ${LANG_KOREAN} "/PATH=$R3 옵션을 무시했습니다. 0은 PATH를 그대로 두고, 1은 프로그램 폴더를 추가합니다."
LangString WARN_OPTIONS_FILE ${LANG_ENGLISH} "Could not write $R4\${OPTIONS_FILE}: the options were not applied."
LangString WARN_OPTIONS_FILE ${LANG_KOREAN} "$R4\${OPTIONS_FILE} 파일을 쓸 수 없어 옵션을 적용하지 못했습니다."
LangString DETAIL_OPTIONS ${LANG_ENGLISH} "Installer options written to $R4\${OPTIONS_FILE}"
LangString DETAIL_OPTIONS ${LANG_KOREAN} "설치 옵션을 $R4\${OPTIONS_FILE}에 기록했습니다"
LangString DETAIL_PATH_ADDED ${LANG_ENGLISH} "Added $INSTDIR to your PATH"
LangString DETAIL_PATH_ADDED ${LANG_KOREAN} "PATH에 $INSTDIR 폴더를 추가했습니다"
LangString DETAIL_PATH_PRESENT ${LANG_ENGLISH} "$INSTDIR is on your PATH already"
LangString DETAIL_PATH_PRESENT ${LANG_KOREAN} "$INSTDIR 폴더는 이미 PATH에 있습니다"
LangString WARN_PATH_UNCHANGED ${LANG_ENGLISH} "Your PATH was left unchanged: it is longer than the installer can edit, or not text. Add $INSTDIR to it yourself to run pellora-cli in any command prompt."
LangString WARN_PATH_UNCHANGED ${LANG_KOREAN} "PATH가 설치 프로그램이 편집할 수 있는 길이보다 길거나 텍스트가 아니어서 바꾸지 않았습니다. 어느 명령 프롬프트에서나 pellora-cli를 실행하려면 $INSTDIR 폴더를 직접 추가하십시오."
LangString UN_DETAIL_PATH_REMOVED ${LANG_ENGLISH} "Removed $INSTDIR from your PATH"
LangString UN_DETAIL_PATH_REMOVED ${LANG_KOREAN} "PATH에서 $INSTDIR 폴더를 제거했습니다"
LangString UN_WARN_PATH_UNCHANGED ${LANG_ENGLISH} "Your PATH was left unchanged: it is longer than the uninstaller can edit, or not text. Remove $INSTDIR from it yourself."
LangString UN_WARN_PATH_UNCHANGED ${LANG_KOREAN} "PATH가 제거 프로그램이 편집할 수 있는 길이보다 길거나 텍스트가 아니어서 바꾸지 않았습니다. PATH에서 $INSTDIR 폴더를 직접 제거하십시오."
LangString UN_DATA_HEADER ${LANG_ENGLISH} "Your Data"
LangString UN_DATA_HEADER ${LANG_KOREAN} "사용자 데이터"
LangString UN_DATA_SUBHEADER ${LANG_ENGLISH} "Choose whether your settings, history and stored secrets go too."
LangString UN_DATA_SUBHEADER ${LANG_KOREAN} "설정, 기록 및 저장된 비밀 정보도 함께 제거할지 선택하십시오."
LangString UN_DATA_TOP ${LANG_ENGLISH} "Unless you tick the box, your settings, history and logs stay in $DataPlaces and your PINs and other secrets in Credential Manager."
LangString UN_DATA_TOP ${LANG_KOREAN} "확인란을 선택하지 않으면 설정, 다운로드 기록, 로그는 $DataPlaces에, PIN과 다운로드 후 작업의 비밀 정보는 자격 증명 관리자에 남습니다."
LangString UN_DATA_BESIDE ${LANG_ENGLISH} "$DataDir and $INSTDIR"
LangString UN_DATA_BESIDE ${LANG_KOREAN} "$DataDir 및 $INSTDIR"
LangString UN_SEC_DATA ${LANG_ENGLISH} "Remove my settings, history, logs and stored secrets"
LangString UN_SEC_DATA ${LANG_KOREAN} "내 설정, 기록, 로그 및 저장된 비밀 정보 제거"
LangString UN_SEC_DATA_DESC ${LANG_ENGLISH} "Removes the PINs and after-download action secrets Pellora stored in Credential Manager, your settings (with the notification token), the download history, the logs, and the data folder when nothing else is in it. Downloaded documents stay."
LangString UN_SEC_DATA_DESC ${LANG_KOREAN} "Pellora가 자격 증명 관리자에 저장한 PIN과 다운로드 후 작업의 비밀 정보, 설정(알림 토큰 포함), 다운로드 기록, 로그를 제거하고, 데이터 폴더에 다른 파일이 없으면 폴더도 제거합니다. 다운로드한 문서는 그대로 남습니다."
LangString UN_DETAIL_KEPT ${LANG_ENGLISH} "Kept your settings, history and logs in $DataPlaces and the stored secrets in Credential Manager"
LangString UN_DETAIL_KEPT ${LANG_KOREAN} "설정, 기록, 로그는 $DataPlaces에, 저장된 비밀 정보는 자격 증명 관리자에 남겨 두었습니다"
LangString UN_WARN_FORGET ${LANG_ENGLISH} "Not everything Pellora stored could be removed (pellora-cli forget: $R3). Entries named Pellora:... may remain in Windows Credential Manager; the details list what was removed."
LangString UN_WARN_FORGET ${LANG_KOREAN} "Pellora가 저장한 정보를 모두 제거하지는 못했습니다(pellora-cli forget: $R3). Windows 자격 증명 관리자에 Pellora:...라는 이름의 항목이 남아 있을 수 있습니다. 제거된 항목은 세부 정보에 나와 있습니다."

!ifdef VERSION_QUAD
  VIProductVersion "${VERSION_QUAD}"
  VIFileVersion "${VERSION_QUAD}"
  VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${APP_NAME}"
  VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
  VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
  VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${APP_NAME} Setup"
  VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
  VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"
!endif

; A warning in the details list, and in a box unless the install is silent.
!macro WARN TEXT
  DetailPrint "${TEXT}"
  MessageBox MB_OK|MB_ICONEXCLAMATION "${TEXT}" /SD IDOK
!macroend

; --- the user's PATH (HKCU\Environment Path) -------------------------------------------------
; A value longer than an NSIS string (NSIS_MAX_STRLEN characters with its end) would come back
; cut short, and writing it back would lose the rest of the user's PATH: such a value is left
; alone. The value keeps its type, so %VARIABLES% in it stay unexpanded and working.

!macro PATH_FUNCTIONS UN
; Reads the PATH. Out: $0 the value, $1 its type (REG_SZ 1, REG_EXPAND_SZ 2; 0 when there is
; none), $2 "ok", or "" when it cannot be edited.
Function ${UN}ReadUserPath
  Push $3
  StrCpy $0 ""
  StrCpy $2 "ok"
  ; HKEY_CURRENT_USER as the sign-extended handle; RRF_RT_ANY | RRF_NOEXPAND.
  System::Call 'advapi32::RegGetValueW(p -2147483647, w "Environment", w "Path", i 0x1000ffff, *i .r1, p 0, *i .r3) i .r4'
  ${If} $4 = 2 ; ERROR_FILE_NOT_FOUND
    StrCpy $1 0
  ${ElseIf} $4 <> 0
  ${OrIf} $1 < 1
  ${OrIf} $1 > 2
    StrCpy $2 ""
  ${Else}
    ; Bytes with the terminating zero, two to a character.
    IntOp $3 $3 / 2
    ${If} $3 >= ${NSIS_MAX_STRLEN}
      StrCpy $2 ""
    ${Else}
      ReadRegStr $0 HKCU "Environment" "Path"
    ${EndIf}
  ${EndIf}
  Pop $3
FunctionEnd

; Writes $0 as the PATH with type $1 (a new value is REG_EXPAND_SZ, as Windows makes it), or
; deletes the value when $0 is empty, and tells running programs.
Function ${UN}WriteUserPath
  ${If} $0 == ""
    DeleteRegValue HKCU "Environment" "Path"
  ${ElseIf} $1 = 1
    WriteRegStr HKCU "Environment" "Path" "$0"
  ${Else}
    WriteRegExpandStr HKCU "Environment" "Path" "$0"
  ${EndIf}
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd

; In: $0 a PATH, $INSTDIR. Out: $3 the PATH without the entries that name $INSTDIR (in any
; letter case, quoted or with a trailing backslash), every other entry and separator as it
; was; $4 how many entries were taken out.
Function ${UN}PathWithoutInstDir
  Push $5 ; the part not looked at yet
  Push $6 ; a position in it
  Push $7 ; a character
  Push $8 ; the entry
  Push $9 ; entries kept
  Push $R9 ; what ended the entry: ";" or "" at the end of the PATH
  StrCpy $3 ""
  StrCpy $4 0
  StrCpy $5 $0
  StrCpy $9 0
  ${Do}
    StrCpy $6 0
    ${Do}
      StrCpy $R9 $5 1 $6
      ${If} $R9 == ";"
      ${OrIf} $R9 == ""
        ${ExitDo}
      ${EndIf}
      IntOp $6 $6 + 1
    ${Loop}
    StrCpy $8 $5 $6
    IntOp $6 $6 + 1
    StrCpy $5 $5 "" $6
    ; The entry as a folder: no quotes, no trailing backslash.
    StrCpy $6 $8
    StrCpy $7 $6 1
    ${If} $7 == '"'
      StrCpy $6 $6 "" 1
    ${EndIf}
    StrCpy $7 $6 1 -1
    ${If} $7 == '"'
      StrCpy $6 $6 -1
    ${EndIf}
    ${Do}
      StrCpy $7 $6 1 -1
      ${If} $7 != "\"
        ${ExitDo}
      ${EndIf}
      StrCpy $6 $6 -1
    ${Loop}
    ; LogicLib's == ignores letter case, as Windows does for folder names.
    ${If} $6 != ""
    ${AndIf} $6 == $INSTDIR
      IntOp $4 $4 + 1
    ${Else}
      ${If} $9 > 0
        StrCpy $3 "$3;"
      ${EndIf}
      StrCpy $3 "$3$8"
      IntOp $9 $9 + 1
    ${EndIf}
  ${LoopUntil} $R9 == ""
  Pop $R9
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
FunctionEnd
!macroend
!insertmacro PATH_FUNCTIONS ""
!insertmacro PATH_FUNCTIONS "un."

; The text on the stack as a port the program accepts, without leading zeros, or "" when
; the program would ignore it (anything but ASCII digits giving 1024 to 65535).
Function NormalizePort
  Exch $0
  Push $1
  ; Leading zeros go first: IntOp would read "08080" as octal.
  ${Do}
    StrCpy $1 $0 1
    ${If} $1 != "0"
      ${ExitDo}
    ${EndIf}
    StrCpy $0 $0 "" 1
  ${Loop}
  StrLen $1 $0
  ${If} $1 < 1
  ${OrIf} $1 > 5
    StrCpy $0 ""
  ${Else}
    ; IntOp stops at the first non-digit, so only a text of digits reads back unchanged.
    IntOp $1 $0 + 0
    ${If} $1 S!= $0
    ${OrIf} $1 < 1024
    ${OrIf} $1 > 65535
      StrCpy $0 ""
    ${EndIf}
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; Writes install_options.ini for the options on the command line, into the folder whose
; configuration file the program will use: beside the program when a configuration file lies
; there, otherwise the user's data folder (%LOCALAPPDATA%\Pellora).
Function WriteInstallOptions
  ${GetParameters} $R0
  StrCpy $R1 "" ; immediate
  StrCpy $R2 "" ; port

  ClearErrors
  ${GetOptions} $R0 "/IMMEDIATE=" $R3
  ${IfNot} ${Errors}
    ${If} $R3 S== "1"
      StrCpy $R1 "1"
    ${ElseIf} $R3 S!= "0"
      !insertmacro WARN "$(WARN_IMMEDIATE)"
    ${EndIf}
  ${EndIf}

  ClearErrors
  ${GetOptions} $R0 "/PORT=" $R3
  ${IfNot} ${Errors}
    Push $R3
    Call NormalizePort
    Pop $R2
    ${If} $R2 == ""
      !insertmacro WARN "$(WARN_PORT)"
    ${EndIf}
  ${EndIf}

  ${If} $R1 == ""
  ${AndIf} $R2 == ""
    Return
  ${EndIf}

  ${If} ${FileExists} "$INSTDIR\${CONFIG_FILE}"
    StrCpy $R4 "$INSTDIR"
  ${Else}
    ; The user who runs the installer; the program reads the same folder at its next start.
    SetShellVarContext current
    StrCpy $R4 "$LOCALAPPDATA\${APP_NAME}"
    SetShellVarContext all
    CreateDirectory "$R4"
  ${EndIf}

  ClearErrors
  FileOpen $R5 "$R4\${OPTIONS_FILE}" w
  ${If} ${Errors}
    !insertmacro WARN "$(WARN_OPTIONS_FILE)"
    Return
  ${EndIf}
  ; ASCII, which FileWrite passes unchanged in the system's code page the program reads.
  FileWrite $R5 "[InstallOptions]$\r$\n"
  ${If} $R1 != ""
    FileWrite $R5 "immediate=$R1$\r$\n"
  ${EndIf}
  ${If} $R2 != ""
    FileWrite $R5 "port=$R2$\r$\n"
  ${EndIf}
  FileClose $R5
  DetailPrint "$(DETAIL_OPTIONS)"
FunctionEnd

Section "${APP_NAME}" SecMain
  SectionIn RO
  SetShellVarContext all

  ; A running service holds pellora-cli.exe, which could not be replaced: stopped for the copy
  ; (net stop waits for it, and fails when there is none running) and started again after it.
  StrCpy $ServiceStopped 0
  nsExec::ExecToLog '"$SYSDIR\net.exe" stop ${APP_NAME}'
  Pop $R3
  ${If} $R3 == "0"
    StrCpy $ServiceStopped 1
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\${EXE_NAME}"
  !if /FileExists "${BIN_DIR}\${CLI_NAME}"
    File "${BIN_DIR}\${CLI_NAME}"
  !endif
  File "/oname=LICENSE.txt" "${LICENSE_FILE}"
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES_FILE}"
  SetOutPath "$INSTDIR\resources"
  File /r "${BIN_DIR}\resources\*.*"
  !if /FileExists "${BIN_DIR}\locale"
    SetOutPath "$INSTDIR\locale"
    File /r "${BIN_DIR}\locale\*.*"
  !endif

  ; The shortcut starts the program in its own folder.
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0
  !if /FileExists "${BIN_DIR}\${CLI_NAME}"
    ; A console in the user's home with the program folder on its own PATH, whatever the
    ; user's PATH holds, that starts with pellora-cli's overview. cmd drops the outer quotes.
    Delete "$SMPROGRAMS\${CLI_SHORTCUT_ENGLISH}.lnk"
    Delete "$SMPROGRAMS\${CLI_SHORTCUT_KOREAN}.lnk"
    CreateShortcut "$SMPROGRAMS\$(CLI_SHORTCUT).lnk" "$SYSDIR\cmd.exe" \
      '/K "cd /d "%USERPROFILE%" & set "PATH=$INSTDIR;%PATH%" & pellora-cli --help"' \
      "$INSTDIR\${EXE_NAME}" 0 SW_SHOWNORMAL "" "$(CLI_SHORTCUT_DESC)"
  !endif

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  WriteRegStr HKLM "${PRODUCT_KEY}" "${LANGUAGE_VALUE}" "$LANGUAGE"

  ${If} $PathOption != ""
    StrCpy $R3 $PathOption
    !insertmacro WARN "$(WARN_PATH_OPTION)"
  ${EndIf}
  Call WriteInstallOptions
  ${If} $ServiceStopped == 1
    nsExec::ExecToLog '"$SYSDIR\net.exe" start ${APP_NAME}'
    Pop $R3
  ${EndIf}
SectionEnd

; The user's PATH, so that pellora-cli runs in any console. Only the user's own: the
; machine's PATH is shared by every account and left to administrators.
Section "$(SEC_PATH)" SecPath
  Call ReadUserPath
  ${If} $2 == ""
    !insertmacro WARN "$(WARN_PATH_UNCHANGED)"
    Return
  ${EndIf}
  Call PathWithoutInstDir
  ${If} $4 > 0
    DetailPrint "$(DETAIL_PATH_PRESENT)"
    Return
  ${EndIf}
  ; A PATH that ends in ";" keeps that end, so that the uninstaller gives back the same text.
  StrCpy $5 $0 1 -1
  ${If} $0 == ""
    StrCpy $6 "$INSTDIR"
  ${ElseIf} $5 == ";"
    StrCpy $6 "$0$INSTDIR;"
  ${Else}
    StrCpy $6 "$0;$INSTDIR"
  ${EndIf}
  StrLen $5 $6
  ${If} $5 >= ${NSIS_MAX_STRLEN}
    !insertmacro WARN "$(WARN_PATH_UNCHANGED)"
    Return
  ${EndIf}
  ${If} $1 = 0
    StrCpy $1 2
  ${EndIf}
  StrCpy $0 $6
  Call WriteUserPath
  DetailPrint "$(DETAIL_PATH_ADDED)"
SectionEnd

; The watch as a service, once its program is in place; not chosen unless asked for.
Section /o "$(SEC_SERVICE)" SecService
  ${If} ${FileExists} "$INSTDIR\${CLI_NAME}"
    nsExec::ExecToLog '"$INSTDIR\${CLI_NAME}" service install'
    Pop $R3
  ${Else}
    StrCpy $R3 "-"
  ${EndIf}
  ${If} $R3 != "0"
    !insertmacro WARN "$(WARN_SERVICE)"
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "$(SEC_MAIN_DESC)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} "$(SEC_PATH_DESC)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} "$(SEC_SERVICE_DESC)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  ; The language is the user's Windows language when it is one of the installer's (NSIS picks
  ; it before .onInit), otherwise English.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PATH=" $R3
  ${IfNot} ${Errors}
    ${If} $R3 S== "0"
      !insertmacro UnselectSection ${SecPath}
    ${ElseIf} $R3 S!= "1"
      StrCpy $PathOption $R3
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SERVICE=" $R3
  ${IfNot} ${Errors}
  ${AndIf} $R3 S== "1"
    !insertmacro SelectSection ${SecService}
  ${EndIf}
FunctionEnd

; --- uninstaller ------------------------------------------------------------------------------

; A service would start a program that is gone, and a running one holds pellora-cli.exe:
; stopped and removed first (without one, pellora-cli says so and does nothing), and before the
; user's data is removed, since pellora-cli's log would come back. Its own settings folder
; stays.
Section "-un.Service"
  ${If} ${FileExists} "$INSTDIR\${CLI_NAME}"
    nsExec::ExecToLog '"$INSTDIR\${CLI_NAME}" service uninstall'
    Pop $R3
  ${EndIf}
SectionEnd

; Removes, for the user who runs the uninstaller, what Pellora stored: pellora-cli knows every
; credential-store entry and file it and the program write. It runs before the program files
; go. Should it fail or be missing, the files are removed here and the warning names what may
; be left in Credential Manager.
Section /o "un.$(UN_SEC_DATA)" SecUnData
  SetShellVarContext current
  StrCpy $R3 "-"
  ${If} ${FileExists} "$INSTDIR\${CLI_NAME}"
    nsExec::ExecToLog '"$INSTDIR\${CLI_NAME}" ${FORGET_ARGUMENTS}'
    Pop $R3
  ${EndIf}
  ${If} $R3 != "0"
    !insertmacro WARN "$(UN_WARN_FORGET)"
    Delete "$INSTDIR\${CONFIG_FILE}"
    Delete "$DataDir\${CONFIG_FILE}"
    Delete "$DataDir\${OPTIONS_FILE}"
    Delete "$DataDir\history.sqlite3"
    Delete "$DataDir\history.sqlite3-wal"
    Delete "$DataDir\history.sqlite3-shm"
    Delete "$DataDir\history.sqlite3.lock"
    Delete "$DataDir\history.sqlite3.broken-*"
    Delete "$DataDir\pellora.log"
    Delete "$DataDir\pellora.log.*"
    Delete "$DataDir\known_devices"
    RMDir "$DataDir"
  ${EndIf}
  SetShellVarContext all
SectionEnd

; Removes what the installer put down. Unless the box above is ticked, the user's
; configuration, logs and downloads stay, and so does the program folder when the user keeps
; a configuration file in it.
Section "-un.Program"
  ${IfNot} ${SectionIsSelected} ${SecUnData}
    DetailPrint "$(UN_DETAIL_KEPT)"
  ${EndIf}
  SetShellVarContext all

  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\${CLI_NAME}"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  RMDir /r "$INSTDIR\resources"
  RMDir /r "$INSTDIR\locale"
  Delete "$INSTDIR\uninstall.exe"
  ; Options of this installation that no start has applied yet would otherwise reach the next.
  Delete "$INSTDIR\${OPTIONS_FILE}"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$SMPROGRAMS\${CLI_SHORTCUT_ENGLISH}.lnk"
  Delete "$SMPROGRAMS\${CLI_SHORTCUT_KOREAN}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${PRODUCT_KEY}"

  ; The start-with-Windows entry would start a program that is gone. Only the entry that
  ; points at this installation is removed; the program writes it in exactly this form.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${APP_NAME}"
  ${If} $0 == "$\"$INSTDIR\${EXE_NAME}$\" --startup"
    DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  ${EndIf}

  ; The folder's PATH entry, and nothing else of the user's PATH.
  Call un.ReadUserPath
  ${If} $2 == ""
    !insertmacro WARN "$(UN_WARN_PATH_UNCHANGED)"
  ${Else}
    Call un.PathWithoutInstDir
    ${If} $4 > 0
      StrCpy $0 $3
      Call un.WriteUserPath
      DetailPrint "$(UN_DETAIL_PATH_REMOVED)"
    ${EndIf}
  ${EndIf}

  SetShellVarContext current
  Delete "$LOCALAPPDATA\${APP_NAME}\${OPTIONS_FILE}"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecUnData} "$(UN_SEC_DATA_DESC)"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
  ReadRegStr $0 HKLM "${PRODUCT_KEY}" "${LANGUAGE_VALUE}"
  ${If} $0 != ""
    StrCpy $LANGUAGE $0
  ${EndIf}

  SetShellVarContext current
  StrCpy $DataDir "$LOCALAPPDATA\${APP_NAME}"
  SetShellVarContext all
  ${If} ${FileExists} "$INSTDIR\${CONFIG_FILE}"
    StrCpy $DataPlaces "$(UN_DATA_BESIDE)"
  ${Else}
    StrCpy $DataPlaces "$DataDir"
  ${EndIf}

  ${un.GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecUnData}
  ${EndIf}
FunctionEnd
