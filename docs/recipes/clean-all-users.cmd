@echo off
rem As SYSTEM (a Configuration Manager program, a startup script, a task),
rem with volmarin-cli.exe beside it: cleans every signed-in user once under
rem the tag, then exits 0 only when every user of the machine is recorded,
rem so that a rerun on a schedule reaches the users who were away.
setlocal
set "tag=ombrelith-2026-12"
set "folder=%ProgramData%\Volmarin Backups"
rem The log goes where only administrators write: the program's own folder,
rem made here as the program makes it when this is the first run.
if not exist "%folder%\" (
  mkdir "%folder%" || exit /b 3
  icacls "%folder%" /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F" "*S-1-5-11:(S,X)" > nul || exit /b 3
)
set "log=%folder%\clean.log"
"%~dp0volmarin-cli.exe" clean all --all-users --once %tag% >> "%log%" 2>&1
set code=%errorlevel%
if %code% geq 5 (
  set "outcome=volmarin-cli answered %code%, which clean never gives"
) else if %code% equ 4 (
  set "outcome=the clean-up stopped on an error"
) else if %code% equ 3 (
  set "outcome=a user's settings were left: no backup could be written, or the record cannot be told"
) else if %code% equ 2 (
  set "outcome=volmarin-cli was called wrongly"
) else if %code% equ 1 (
  set "outcome=some settings are still there; the lines above name them"
) else (
  goto everyone
)
>> "%log%" echo Clean-up, exit %code%: %outcome%
exit /b %code%

:everyone
rem Clean for the users signed in; done only once no profile is left.
"%~dp0volmarin-cli.exe" preview all --all-users --once %tag% > nul 2>> "%log%"
set code=%errorlevel%
if %code% equ 0 (
  set "outcome=every user is cleaned"
) else if %code% equ 1 (
  set "outcome=users not cleaned yet, named above; the next run reaches them"
) else (
  set "outcome=the check of who is cleaned failed"
)
>> "%log%" echo Clean-up, exit %code%: %outcome%
exit /b %code%
