@echo off
rem A logon script, run as the user who signs in, with volmarin-cli.exe
rem beside it: cleans that user's Ombrelith settings once under the tag and
rem leaves them alone at every later logon. Its log is the user's own.
setlocal
set "tag=ombrelith-2026-12"
set "log=%LOCALAPPDATA%\volmarin-clean.log"
"%~dp0volmarin-cli.exe" clean all --once %tag% >> "%log%" 2>&1
set code=%errorlevel%
if %code% geq 5 (
  set "outcome=volmarin-cli answered %code%, which clean never gives"
) else if %code% equ 4 (
  set "outcome=the clean-up stopped on an error"
) else if %code% equ 3 (
  set "outcome=nothing was deleted: no backup could be written, or the record cannot be told"
) else if %code% equ 2 (
  set "outcome=volmarin-cli was called wrongly"
) else if %code% equ 1 (
  set "outcome=some settings are still there; the lines above name them"
) else (
  set "outcome=cleaned, or cleaned before"
)
>> "%log%" echo Logon clean-up, exit %code%: %outcome%
exit /b %code%
