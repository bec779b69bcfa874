; The Windows setup program: a per-user installation without elevation.
; makensis -DVERSION=<x.y.z> -DSTAGE=<stage folder> -DICON=<.ico> -DOUTFILE=<setup.exe>
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Quillon"
!define PUBLISHER "Quillon Labs"
!define IDENTIFIER "app.quillon.shell"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the installed copy is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\quillon.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var ShellWasRunning

; Asks a running shell to quit and waits up to 30 s for its process to end,
; so that its files (and its home base's node.exe) are free. $ShellWasRunning
; says whether one ran. Its hidden window is found by class.
!macro QuitRunningShell
    StrCpy $ShellWasRunning 0
    FindWindow $0 "QuillonShell"
    ${If} $0 != 0
    ${AndIf} ${FileExists} "$INSTDIR\quillon.exe"
        StrCpy $ShellWasRunning 1
        DetailPrint "Asking the running ${PRODUCT} to quit"
        System::Call "user32::GetWindowThreadProcessId(p r0, *i .r1)"
        ; SYNCHRONIZE
        System::Call "kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2"
        ; What is waited for, and only so long, is the shell's own end.
        Exec '"$INSTDIR\quillon.exe" --quit'
        ${If} $2 P<> 0
            System::Call "kernel32::WaitForSingleObject(p r2, i 30000)"
            System::Call "kernel32::CloseHandle(p r2)"
        ${EndIf}
    ${EndIf}
!macroend

Function .onInit
    SetShellVarContext current
FunctionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

; The documented places: per machine (the 64-bit and the 32-bit view) and
; per user. A version of "" or 0.0.0.0 means not installed.
Function HasWebView2
    ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
    ${EndIf}
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
    ${EndIf}
    ${If} $0 == "0.0.0.0"
        StrCpy $0 ""
    ${EndIf}
FunctionEnd

Section "${PRODUCT}" SectionShell
    SectionIn RO
    SetOutPath "$INSTDIR"
    !insertmacro QuitRunningShell

    ; Files of an earlier version that this one no longer has must not stay.
    RMDir /r "$INSTDIR\homebase"
    RMDir /r "$INSTDIR\node"
    File "${STAGE}\quillon.exe"
    File /r "${STAGE}\node"
    File /r /x test "${STAGE}\homebase"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quillon.exe"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillon.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

    ; Written again below when the box is ticked; an unticked upgrade drops it.
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"

    Call HasWebView2
    ${If} $0 == ""
        DetailPrint "The Microsoft Edge WebView2 Runtime is not installed"
        MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} shows its window with the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nGet it from ${WEBVIEW2_DOWNLOAD}$\r$\n$\r$\n${PRODUCT} is installed anyway: its tray icon and mission control work without it, and its window opens once the runtime is there." /SD IDOK
    ${EndIf}
SectionEnd

Section "Start ${PRODUCT} when I sign in" SectionSignIn
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\quillon.exe" --tray'
SectionEnd

Section "-Restart"
    ${If} $ShellWasRunning == 1
        Exec '"$INSTDIR\quillon.exe" --tray'
    ${EndIf}
SectionEnd

Section "un.${PRODUCT}" SectionUninstallShell
    SectionIn RO
    !insertmacro QuitRunningShell

    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"

    Delete "$INSTDIR\quillon.exe"
    RMDir /r "$INSTDIR\node"
    RMDir /r "$INSTDIR\homebase"
    Delete "$INSTDIR\uninstall.exe"
    ; Only when empty: the folder may hold what the user put there.
    RMDir "$INSTDIR"
SectionEnd

; Unticked by default, and never in silent mode.
Section /o "un.Remove my ${PRODUCT} data (settings, pairing and log)" SectionUninstallData
    RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
SectionEnd
