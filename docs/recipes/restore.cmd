@echo off
rem restore.cmd "BACKUP" SID, as SYSTEM, with volmarin-cli.exe beside it:
rem puts one user's backup back into that user's registry, checked first.
setlocal
if "%~2"=="" (
  echo Usage: restore.cmd "BACKUP" SID
  exit /b 2
)
set "log=%ProgramData%\Volmarin Backups\restore.log"
"%~dp0volmarin-cli.exe" restore "%~1" --user %2 --check >> "%log%" 2>&1
set code=%errorlevel%
set "step=Check"
if %code% neq 0 goto outcome
"%~dp0volmarin-cli.exe" restore "%~1" --user %2 >> "%log%" 2>&1
set code=%errorlevel%
set "step=Restore"

:outcome
if %code% geq 5 (
  set "outcome=not restored: the file is no whole Volmarin backup, or a link is on the way"
) else if %code% equ 4 (
  set "outcome=the restore stopped on an error"
) else if %code% equ 3 (
  set "outcome=nothing restored: the backup of what it overwrites could not be written"
) else if %code% equ 2 (
  set "outcome=volmarin-cli was called wrongly"
) else if %code% equ 1 (
  set "outcome=not all as saved, or the user is not signed in; the lines above name each"
) else (
  set "outcome=restored as saved"
)
>> "%log%" echo %step%, exit %code%: %outcome%
exit /b %code%
