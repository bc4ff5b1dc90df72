#!/usr/bin/env bash
# Creates the Wine prefix the Windows tests run in (once; about 20 seconds):
# Windows 10, no debugger popping up for a crashing test program, and a
# temporary directory whose path holds Korean letters.
set -euo pipefail
prefix=$1
export WINEPREFIX=$prefix WINEDEBUG=-all LANG=C.UTF-8
if [ -f "$prefix/.ready" ]; then exit 0; fi
rm -rf "$prefix"
wineboot -i >/dev/null 2>&1
winecfg -v win10 >/dev/null 2>&1
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f >/dev/null 2>&1
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 0 /f >/dev/null 2>&1
tempdir='C:\users\Public\임시 폴더'
mkdir -p "$prefix/drive_c/users/Public/임시 폴더"
wine reg add 'HKCU\Environment' /v TEMP /d "$tempdir" /f >/dev/null 2>&1
wine reg add 'HKCU\Environment' /v TMP /d "$tempdir" /f >/dev/null 2>&1
wineserver -w
touch "$prefix/.ready"
