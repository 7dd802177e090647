; Pellora's Windows installer: a per-machine install into Program Files, a Start-menu
; shortcut and an uninstaller listed in Apps.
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
; They reach the program through install_options.ini beside its configuration file, which
; the program applies at its next start and then deletes. Only values the program accepts
; are written, and no file at all when no option was given.

Target amd64-unicode ; the 32-bit stub does not start on 64-bit-only systems such as Wine
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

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
; The program's own file names: its configuration, and the options file it reads beside it.
!define CONFIG_FILE "Pellora_config.toml"
!define OPTIONS_FILE "install_options.ini"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"
; Where the program puts its start-with-Windows entry (value name APP_NAME).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${APP_NAME} ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${APP_NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"

!define MUI_ICON "${BIN_DIR}\resources\icon.ico"
!define MUI_UNICON "${BIN_DIR}\resources\icon.ico"
!define MUI_ABORTWARNING

!define MUI_LICENSEPAGE_TEXT_TOP "Pellora is free software under the MIT licence."
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; No "run now" box: the installer runs elevated, and the program must start as the user.
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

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
      !insertmacro WARN "Ignored /IMMEDIATE=$R3: only 1 switches real-time download on."
    ${EndIf}
  ${EndIf}

  ClearErrors
  ${GetOptions} $R0 "/PORT=" $R3
  ${IfNot} ${Errors}
    Push $R3
    Call NormalizePort
    Pop $R2
    ${If} $R2 == ""
      !insertmacro WARN "Ignored /PORT=$R3: the port must be a number from 1024 to 65535."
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
    !insertmacro WARN "Could not write $R4\${OPTIONS_FILE}: the options were not applied."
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
  DetailPrint "Installer options written to $R4\${OPTIONS_FILE}"
FunctionEnd

Section "${APP_NAME}" SecMain
  SectionIn RO
  SetShellVarContext all

  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\${EXE_NAME}"
  !if /FileExists "${BIN_DIR}\pellora-cli.exe"
    File "${BIN_DIR}\pellora-cli.exe"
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

  Call WriteInstallOptions
SectionEnd

; Removes what the installer put down. The user's configuration, logs and downloads stay,
; and so does the program folder when the user keeps a configuration file in it.
Section "Uninstall"
  SetShellVarContext all

  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\pellora-cli.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  RMDir /r "$INSTDIR\resources"
  RMDir /r "$INSTDIR\locale"
  Delete "$INSTDIR\uninstall.exe"
  ; Options of this installation that no start has applied yet would otherwise reach the next.
  Delete "$INSTDIR\${OPTIONS_FILE}"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The start-with-Windows entry would start a program that is gone. Only the entry that
  ; points at this installation is removed; the program writes it in exactly this form.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${APP_NAME}"
  ${If} $0 == "$\"$INSTDIR\${EXE_NAME}$\" --startup"
    DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  ${EndIf}

  SetShellVarContext current
  Delete "$LOCALAPPDATA\${APP_NAME}\${OPTIONS_FILE}"
SectionEnd
