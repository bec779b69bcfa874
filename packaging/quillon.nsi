; The Windows setup program: a per-user installation without elevation.
; makensis -DVERSION=<x.y.z> -DSTAGE=<stage folder> -DICON=<.ico> -DOUTFILE=<setup.exe>
;          -DINSTALLED_FILES=<.nsh from cmake/installed_files.cmake>
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include "${INSTALLED_FILES}"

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

; Ends by force every quillon.exe started from $INSTDIR that this user may
; end, and their children (the home base's node.exe), then waits up to 10 s
; for them to go. $0: the ids of those still running, "" when none is.
!macro EndShellsByForce UN
Function ${UN}EndShellsByForce
    ; PROCESSENTRY32W: th32ProcessID at 8, th32ParentProcessID at 32,
    ; szExeFile at 44; 568 bytes.
    System::Alloc 568
    Pop $R3
    System::Call "*$R3(i 568)"
    StrCpy $R0 ";"
    StrCpy $R1 ";"
    ; TH32CS_SNAPPROCESS
    System::Call "kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .R2"
    System::Call "kernel32::Process32FirstW(p R2, p R3) i .R4"
    ${DoWhile} $R4 <> 0
        System::Call "*$R3(i, i, i .R5, i, p, i, i, i, i, i, &w260 .R7)"
        ${If} $R7 == "quillon.exe"
            ; PROCESS_QUERY_LIMITED_INFORMATION: refused for other users'.
            System::Call "kernel32::OpenProcess(i 0x1000, i 0, i R5) p .R8"
            ${If} $R8 P<> 0
                System::Call "kernel32::QueryFullProcessImageNameW(p R8, i 0, w .R9, *i ${NSIS_MAX_STRLEN})"
                System::Call "kernel32::CloseHandle(p R8)"
                ${If} $R9 == "$INSTDIR\quillon.exe"
                    StrCpy $R0 "$R0$R5;"
                ${EndIf}
            ${EndIf}
        ${EndIf}
        System::Call "kernel32::Process32NextW(p R2, p R3) i .R4"
    ${Loop}
    ; The shells and their children, from the same snapshot.
    System::Call "kernel32::Process32FirstW(p R2, p R3) i .R4"
    ${DoWhile} $R4 <> 0
        System::Call "*$R3(i, i, i .R5, i, p, i, i, i .R6)"
        System::Call "shlwapi::StrStrW(w R0, w ';$R5;') p .R8"
        System::Call "shlwapi::StrStrW(w R0, w ';$R6;') p .R9"
        ${If} $R8 P<> 0
        ${OrIf} $R9 P<> 0
            ; PROCESS_TERMINATE
            System::Call "kernel32::OpenProcess(i 1, i 0, i R5) p .R8"
            ${If} $R8 P<> 0
                DetailPrint "Ending process $R5 by force"
                System::Call "kernel32::TerminateProcess(p R8, i 1)"
                System::Call "kernel32::CloseHandle(p R8)"
            ${EndIf}
            StrCpy $R1 "$R1$R5;"
        ${EndIf}
        System::Call "kernel32::Process32NextW(p R2, p R3) i .R4"
    ${Loop}
    System::Call "kernel32::CloseHandle(p R2)"

    StrCpy $R7 0
    ${Do}
        StrCpy $0 ""
        System::Call "kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .R2"
        System::Call "kernel32::Process32FirstW(p R2, p R3) i .R4"
        ${DoWhile} $R4 <> 0
            System::Call "*$R3(i, i, i .R5)"
            System::Call "shlwapi::StrStrW(w R1, w ';$R5;') p .R8"
            ${If} $R8 P<> 0
                StrCpy $0 "$0 $R5"
            ${EndIf}
            System::Call "kernel32::Process32NextW(p R2, p R3) i .R4"
        ${Loop}
        System::Call "kernel32::CloseHandle(p R2)"
        ${If} $0 == ""
        ${OrIf} $R7 >= 20
            ${ExitDo}
        ${EndIf}
        Sleep 500
        IntOp $R7 $R7 + 1
    ${Loop}
    System::Free $R3
FunctionEnd
!macroend
!insertmacro EndShellsByForce ""
!insertmacro EndShellsByForce "un."

; Asks a running shell to quit (quillon --quit waits up to 10 s for it), so
; that its files and its home base's node.exe are free; one that does not
; quit, or any other of this user's from $INSTDIR, is ended by force. While
; any still runs nothing is replaced or removed: Retry or Cancel, and a
; silent run ends with exit code 2. $ShellWasRunning says whether one ran.
!macro QuitRunningShell UN
    StrCpy $ShellWasRunning 0
    ${If} ${FileExists} "$INSTDIR\quillon.exe"
        FindWindow $0 "QuillonShell"
        ${If} $0 != 0
            StrCpy $ShellWasRunning 1
            DetailPrint "Asking the running ${PRODUCT} to quit"
            ExecWait '"$INSTDIR\quillon.exe" --quit'
        ${EndIf}
        ${Do}
            Call ${UN}EndShellsByForce
            ${If} $0 == ""
                ${ExitDo}
            ${EndIf}
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running from $INSTDIR and could not be ended.$\r$\n$\r$\nEnd it (for example in Task Manager), then choose Retry." /SD IDCANCEL IDRETRY +3
            SetErrorLevel 2
            Quit
        ${Loop}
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
    !insertmacro QuitRunningShell ""
    SetOutPath "$INSTDIR"

    ; Files of an earlier version that this one no longer has must not stay;
    ; but a folder that holds no Quillon install may hold the user's own
    ; "node" or "homebase".
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} ${FileExists} "$INSTDIR\quillon.exe"
    ${AndIf} $0 == $INSTDIR
        RMDir /r "$INSTDIR\homebase"
        RMDir /r "$INSTDIR\node"
    ${EndIf}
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
    !insertmacro QuitRunningShell "un."

    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"

    ; Only what setup installed: node and homebase may hold the user's own
    ; files too, when setup went into a folder that had them.
    !insertmacro RemoveInstalledFiles
    Delete "$INSTDIR\quillon.exe"
    ; The entry, and the uninstaller it names, stay while files are left.
    ${If} $0 == 1
    ${OrIf} ${FileExists} "$INSTDIR\quillon.exe"
        DetailPrint "Some files in $INSTDIR could not be removed"
        SetErrorLevel 2
    ${Else}
        Delete "$INSTDIR\uninstall.exe"
        DeleteRegKey HKCU "${UNINSTALL_KEY}"
        ; Only when empty: the folder may hold what the user put there.
        RMDir "$INSTDIR"
    ${EndIf}
SectionEnd

; Unticked by default, and never in silent mode.
Section /o "un.Remove my ${PRODUCT} data (settings, pairing and log)" SectionUninstallData
    RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
SectionEnd
