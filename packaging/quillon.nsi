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
; In the install folder: what setup installed there (WriteInstalledFiles).
!define INSTALLED_LIST "installed-files.txt"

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
; The list of what setup installed in $INSTDIR (see FindInstalledList).
Var InstalledList

; Writes this version's list of installed files to $0.
!macro WriteInstalledList UN
Function ${UN}WriteInstalledList
    ClearErrors
    FileOpen $1 $0 w
    ${If} ${Errors}
        DetailPrint "Could not write $0"
        Return
    ${EndIf}
    !insertmacro WriteInstalledFiles $1
    FileClose $1
FunctionEnd
!macroend
!insertmacro WriteInstalledList ""
!insertmacro WriteInstalledList "un."

; Sets $InstalledList: the list that the version installed in $INSTDIR left
; there, or, in a folder that holds quillon.exe but no list (an install made
; before setup wrote one), this version's, which names at least the files
; that are about to be replaced. "" when the folder holds no install.
!macro FindInstalledList UN
Function ${UN}FindInstalledList
    ${If} ${FileExists} "$INSTDIR\${INSTALLED_LIST}"
        StrCpy $InstalledList "$INSTDIR\${INSTALLED_LIST}"
    ${ElseIf} ${FileExists} "$INSTDIR\quillon.exe"
        InitPluginsDir
        StrCpy $InstalledList "$PLUGINSDIR\${INSTALLED_LIST}"
        StrCpy $0 $InstalledList
        Call ${UN}WriteInstalledList
    ${Else}
        StrCpy $InstalledList ""
    ${EndIf}
FunctionEnd
!macroend
!insertmacro FindInstalledList ""
!insertmacro FindInstalledList "un."

; $2: the next path of the list open as $1, relative to $INSTDIR (a folder's
; ends in a backslash); "" at its end. The list lies in a folder the user may
; write to, so a line that could reach outside $INSTDIR (..) or name more
; than one file (wildcards) is passed over.
!macro NextInstalledPath UN
Function ${UN}NextInstalledPath
    ${Do}
        ClearErrors
        FileReadUTF16LE $1 $2
        ${If} ${Errors}
            StrCpy $2 ""
            Return
        ${EndIf}
        ${Do}
            StrCpy $3 $2 1 -1
            ${If} $3 != "$\n"
            ${AndIf} $3 != "$\r"
                ${ExitDo}
            ${EndIf}
            StrCpy $2 $2 -1
        ${Loop}
        System::Call "shlwapi::StrStrW(w r2, w '..') p .r3"
        ${If} $2 != ""
        ${AndIf} $3 P= 0
            System::Call "shlwapi::StrPBrkW(w r2, w '*?') p .r3"
            ${If} $3 P= 0
                Return
            ${EndIf}
        ${EndIf}
    ${Loop}
FunctionEnd
!macroend
!insertmacro NextInstalledPath ""
!insertmacro NextInstalledPath "un."

; Deletes the files of $InstalledList, then its folders that are left empty:
; what the installed version put in $INSTDIR, and nothing that the user put
; beside it. $0 is 1 when a file of the list is left.
!macro RemoveInstalledFiles UN
Function ${UN}RemoveInstalledFiles
    StrCpy $0 0
    ClearErrors
    FileOpen $1 $InstalledList r
    ${If} ${Errors}
        StrCpy $0 1
        Return
    ${EndIf}
    ${Do}
        Call ${UN}NextInstalledPath
        ${If} $2 == ""
            ${ExitDo}
        ${EndIf}
        StrCpy $3 $2 1 -1
        ${If} $3 == "\"
            RMDir "$INSTDIR\$2"
        ${Else}
            Delete "$INSTDIR\$2"
            ${If} ${FileExists} "$INSTDIR\$2"
                DetailPrint "Could not remove $INSTDIR\$2"
                StrCpy $0 1
            ${EndIf}
        ${EndIf}
    ${Loop}
    FileClose $1
FunctionEnd
!macroend
!insertmacro RemoveInstalledFiles ""
!insertmacro RemoveInstalledFiles "un."

; $4: 1 when $R9, a path relative to $INSTDIR, is a file of $InstalledList.
!macro IsInstalledFile UN
Function ${UN}IsInstalledFile
    StrCpy $4 0
    ClearErrors
    FileOpen $1 $InstalledList r
    ${If} ${Errors}
        Return
    ${EndIf}
    ${Do}
        Call ${UN}NextInstalledPath
        ${If} $2 == ""
            ${ExitDo}
        ${EndIf}
        ; Paths compare ignoring case, as == does.
        ${If} $2 == $R9
            StrCpy $4 1
            ${ExitDo}
        ${EndIf}
    ${Loop}
    FileClose $1
FunctionEnd
!macroend
!insertmacro IsInstalledFile ""
!insertmacro IsInstalledFile "un."

; Ends by force every process of this user whose program is a file of
; $InstalledList (the shell, its home base, the pairing tool's node.exe that
; outlives it, a home base whose shell was ended), then waits up to 10 s for
; them to go. Other programs in $INSTDIR hold none of its files and are left
; alone. $0: the ids of those still running, "" when none is.
!macro EndInstalledPrograms UN
Function ${UN}EndInstalledPrograms
    ; PROCESSENTRY32W: th32ProcessID at 8; 568 bytes.
    System::Alloc 568
    Pop $R3
    System::Call "*$R3(i 568)"
    StrCpy $R1 ";"
    StrLen $R0 "$INSTDIR\"
    ; TH32CS_SNAPPROCESS
    System::Call "kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .R2"
    System::Call "kernel32::Process32FirstW(p R2, p R3) i .R4"
    ${DoWhile} $R4 <> 0
        System::Call "*$R3(i, i, i .R5)"
        ; PROCESS_QUERY_LIMITED_INFORMATION: refused for other users'.
        System::Call "kernel32::OpenProcess(i 0x1000, i 0, i R5) p .R8"
        ${If} $R8 P<> 0
            System::Call "kernel32::QueryFullProcessImageNameW(p R8, i 0, w .R9, *i ${NSIS_MAX_STRLEN}) i .R6"
            System::Call "kernel32::CloseHandle(p R8)"
            StrCpy $R7 $R9 $R0
            ${If} $R6 <> 0
            ${AndIf} $R7 == "$INSTDIR\"
                StrCpy $R9 $R9 "" $R0
                Call ${UN}IsInstalledFile
                ${If} $4 == 1
                    ; PROCESS_TERMINATE
                    System::Call "kernel32::OpenProcess(i 1, i 0, i R5) p .R8"
                    ${If} $R8 P<> 0
                        DetailPrint "Ending $R9 (process $R5) by force"
                        System::Call "kernel32::TerminateProcess(p R8, i 1)"
                        System::Call "kernel32::CloseHandle(p R8)"
                    ${EndIf}
                    StrCpy $R1 "$R1$R5;"
                ${EndIf}
            ${EndIf}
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
!insertmacro EndInstalledPrograms ""
!insertmacro EndInstalledPrograms "un."

; Asks a running shell to quit (quillon --quit waits up to 10 s for it), so
; that its files and its home base's node.exe are free; then every program
; of the install that still runs, that shell or any other, is ended by force.
; While any still runs nothing is replaced or removed: Retry or Cancel, and a
; silent run ends with exit code 2. $ShellWasRunning says whether a shell ran.
!macro QuitRunningShell UN
    StrCpy $ShellWasRunning 0
    Call ${UN}FindInstalledList
    ${If} $InstalledList != ""
        FindWindow $0 "QuillonShell"
        ${If} $0 != 0
        ${AndIf} ${FileExists} "$INSTDIR\quillon.exe"
            StrCpy $ShellWasRunning 1
            DetailPrint "Asking the running ${PRODUCT} to quit"
            ExecWait '"$INSTDIR\quillon.exe" --quit'
        ${EndIf}
        ${Do}
            Call ${UN}EndInstalledPrograms
            ${If} $0 == ""
                ${ExitDo}
            ${EndIf}
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running from $INSTDIR and could not be ended (process$0).$\r$\n$\r$\nEnd it (for example in Task Manager), then choose Retry." /SD IDCANCEL IDRETRY +3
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

    ; Files of the installed version that this one no longer has must not
    ; stay; but "node" and "homebase" may hold the user's own files too, when
    ; setup went into a folder that had them.
    ${If} $InstalledList != ""
        Call RemoveInstalledFiles
    ${EndIf}
    ; Written before the files it names, so that it names whatever of ours
    ; lies here even when copying fails half-way.
    StrCpy $0 "$INSTDIR\${INSTALLED_LIST}"
    Call WriteInstalledList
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
    StrCpy $0 0
    ${If} $InstalledList != ""
        Call un.RemoveInstalledFiles
    ${EndIf}
    ; The entry, the uninstaller it names and the list stay while files are
    ; left.
    ${If} $0 == 1
        DetailPrint "Some files in $INSTDIR could not be removed"
        SetErrorLevel 2
    ${Else}
        Delete "$INSTDIR\${INSTALLED_LIST}"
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
