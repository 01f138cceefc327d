@echo off
rem Registers quelmo.exe, where it lies, as the automatic-start service
rem "Quelmo". Nothing is copied, so put the files in their lasting place first.
rem It also registers quelmo-messages.dll, beside quelmo.exe, as the message
rem file of the event source "Quelmo" in the Application log, which Event
rem Viewer needs to show the service's events with their text. The message
rem file is apart from the exe: the Event Log service keeps it mapped once
rem anything has shown the events, and replacing the exe must not need it.
rem
rem   install.cmd [/start] [path\to\quelmo.exe]
rem
rem Without a path it takes the quelmo.exe beside this script; a relative path
rem is taken from the current directory. An existing Quelmo service is stopped
rem and replaced, so running this again leaves one service with the new path.
rem On a PC where the Windows Installer package installed Quelmo it refuses
rem and changes nothing: remove the package first (msiexec /x).
rem Exit codes: 0 done, 1 a step failed, 2 wrong arguments or no such file,
rem 3 Quelmo is installed by its Windows Installer package, 5 not run as
rem administrator.
setlocal EnableExtensions DisableDelayedExpansion
rem Results are tested with "if errorlevel" only: Wine's cmd runs the right
rem side of && whatever the left side returned.
rem Full paths: cmd looks in the current directory before PATH.
set "SC=%SystemRoot%\System32\sc.exe"
set "FIND=%SystemRoot%\System32\find.exe"
set "PING=%SystemRoot%\System32\ping.exe"
set "REG=%SystemRoot%\System32\reg.exe"
set "NAME=Quelmo"
set "SCRIPT=install"
rem Where the Windows Installer package records the build it installed.
set "MSI_KEY=HKLM\SOFTWARE\Quelmo"
set "SOURCE_KEY=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%NAME%"
rem The event source's message file, beside quelmo.exe. The package's build
rem takes it from this line too (packaging/build_msi.sh): both installers
rem register the same file.
set "MESSAGE_FILE=quelmo-messages.dll"
set "DESCRIPTION=Sets the display adapter's interface options and colour values in the registry each time it starts."
set "START="
set "EXE="
set "MESSAGES="
rem Taken before the arguments are shifted: on Windows shift moves %0 too.
set "HERE=%~dp0"

:args
if "%~1"=="" goto :args_done
if /i "%~1"=="/start" (
  set "START=1"
  shift
  goto :args
)
if "%~1"=="/?" goto :usage
set "ARG=%~1"
if "%ARG:~0,1%"=="/" goto :usage
if defined EXE goto :usage
set "EXE=%~f1"
set "MESSAGES=%~dp1%MESSAGE_FILE%"
shift
goto :args
:args_done
call :refuse_if_msi
if errorlevel 1 exit /b 3
if not defined EXE (
  set "EXE=%HERE%quelmo.exe"
  set "MESSAGES=%HERE%%MESSAGE_FILE%"
)

rem From here on the path is only used through delayed expansion, which
rem leaves spaces, parentheses and ampersands in it alone.
setlocal EnableDelayedExpansion
if exist "!EXE!\*" (
  >&2 echo install: "!EXE!" is a folder; give the path of quelmo.exe itself.
  exit /b 2
)
if not exist "!EXE!" (
  >&2 echo install: "!EXE!" not found.
  exit /b 2
)
if not exist "!MESSAGES!" (
  >&2 echo install: "!MESSAGES!" not found: it belongs beside quelmo.exe.
  exit /b 2
)

call :require_administrator
if errorlevel 1 exit /b 5

echo Installing "!EXE!" as the service %NAME%.
"%SC%" query %NAME% >nul 2>&1
if errorlevel 1 goto :create
echo The service %NAME% already exists: stopping and replacing it.
call :stop_service
if errorlevel 1 goto :stop_failed
"%SC%" delete %NAME%
if errorlevel 1 (
  >&2 echo install: could not delete the existing service %NAME%.
  exit /b 1
)
call :wait_until_gone
if errorlevel 1 (
  >&2 echo install: the old service %NAME% is marked for deletion but still exists.
  >&2 echo Close the Services console and anything else that has it open, then run install.cmd again.
  exit /b 1
)

:create
rem The inner quotes keep a path with spaces one path for the service
rem control manager.
"%SC%" create %NAME% binPath= "\"!EXE!\"" type= own start= auto DisplayName= %NAME%
if errorlevel 1 (
  >&2 echo install: could not create the service %NAME%.
  exit /b 1
)
"%SC%" description %NAME% "%DESCRIPTION%"
if errorlevel 1 (
  >&2 echo install: the service %NAME% was created, but setting its description failed.
  exit /b 1
)
rem What the package sets too: restart after a minute, twice, the count
rem starting again after a day, and a stop with an error counted as a
rem failure; only the privilege the service needs; a service SID of its own
rem to grant rights to. The service runs without them, so a refusal is a
rem warning (Wine's service control manager has none of them).
"%SC%" failure %NAME% reset= 86400 actions= restart/60000/restart/60000 >nul
if errorlevel 1 >&2 echo install: warning: setting the service's recovery actions failed ^(sc failure^); it works without it.
"%SC%" failureflag %NAME% 1 >nul
if errorlevel 1 >&2 echo install: warning: setting the service's failure-actions flag failed ^(sc failureflag^); it works without it.
"%SC%" privs %NAME% SeChangeNotifyPrivilege >nul
if errorlevel 1 >&2 echo install: warning: setting the service's required privileges failed ^(sc privs^); it works without it.
"%SC%" sidtype %NAME% unrestricted >nul
if errorlevel 1 >&2 echo install: warning: setting the service's service SID type failed ^(sc sidtype^); it works without it.
rem /f replaces what an earlier install registered, path included.
"%REG%" add "%SOURCE_KEY%" /v EventMessageFile /t REG_EXPAND_SZ /d "!MESSAGES!" /f >nul
if errorlevel 1 goto :source_failed
rem 7: error, warning and information.
"%REG%" add "%SOURCE_KEY%" /v TypesSupported /t REG_DWORD /d 7 /f >nul
if errorlevel 1 goto :source_failed

if not defined START (
  echo The service %NAME% is installed. It starts with Windows, or now with: sc start %NAME%
  exit /b 0
)
echo Starting the service %NAME%.
"%SC%" start %NAME% >nul
if errorlevel 1 goto :start_failed
call :wait_for_state RUNNING
if errorlevel 1 goto :start_failed
echo The service %NAME% is installed and running.
exit /b 0

:source_failed
>&2 echo install: the service %NAME% was created, but registering its event source in %SOURCE_KEY% failed.
exit /b 1

:start_failed
>&2 echo install: the service %NAME% is installed but did not start. Its status:
"%SC%" query %NAME% 1>&2
exit /b 1

:stop_failed
>&2 echo install: the existing service %NAME% did not stop. Its status:
"%SC%" query %NAME% 1>&2
exit /b 1

:usage
>&2 echo usage: install.cmd [/start] [path\to\quelmo.exe]
>&2 echo Registers quelmo.exe ^(by default the one beside this script^) as the service %NAME%,
>&2 echo replacing an existing one; /start also starts it. Run as administrator.
exit /b 2

rem Fails when the Windows Installer package manages Quelmo on this PC: it
rem writes the installed build's version and product code under %MSI_KEY%
rem (in the 64-bit view, which /reg:64 reads from a 32-bit prompt too), and
rem only msiexec may then change the service, its files and its source.
:refuse_if_msi
set "MSI_VERSION="
set "MSI_PRODUCT="
for /f "tokens=1,2,*" %%A in ('%REG% query "%MSI_KEY%" /reg:64 2^>nul') do (
  if /i "%%A"=="Version" set "MSI_VERSION=%%C"
  if /i "%%A"=="ProductCode" set "MSI_PRODUCT=%%C"
)
if not defined MSI_VERSION exit /b 0
>&2 echo %SCRIPT%: Quelmo %MSI_VERSION% on this PC is installed by its Windows Installer package, which manages the service %NAME%, its files and its event source. %SCRIPT%.cmd changed nothing.
if defined MSI_PRODUCT (
  >&2 echo To remove it, run as administrator: msiexec /x %MSI_PRODUCT%
) else (
  >&2 echo To remove it, run as administrator: msiexec /x with the product code of Quelmo under HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall, or remove Quelmo in Programs and Features.
)
exit /b 1

rem net session needs an administrator; where the Server service is off it
rem fails anyway, and fltmc, which also needs one, decides.
:require_administrator
"%SystemRoot%\System32\net.exe" session >nul 2>&1
if not errorlevel 1 exit /b 0
"%SystemRoot%\System32\fltmc.exe" >nul 2>&1
if not errorlevel 1 exit /b 0
>&2 echo install: this needs an administrator. Open the command prompt with "Run as administrator" and run it again.
exit /b 1

rem Stops the service and waits until it reports stopped, for about 30
rem seconds at most. A stop sent while it is still starting is refused, so
rem the request is repeated.
:stop_service
set /a "tries=0"
:stop_service_again
"%SC%" query %NAME% | "%FIND%" "STOPPED" >nul
if not errorlevel 1 exit /b 0
if %tries% geq 30 exit /b 1
if %tries% gtr 0 "%PING%" -n 2 127.0.0.1 >nul
set /a "tries+=1"
"%SC%" stop %NAME% >nul 2>&1
goto :stop_service_again

rem Waits until the service shows the state %1, for about 30 seconds at most.
:wait_for_state
set /a "tries=0"
:wait_for_state_again
"%SC%" query %NAME% | "%FIND%" "%~1" >nul
if not errorlevel 1 exit /b 0
if %tries% geq 30 exit /b 1
set /a "tries+=1"
"%PING%" -n 2 127.0.0.1 >nul
goto :wait_for_state_again

rem Waits until the deleted service is gone, for about 10 seconds at most:
rem the service control manager removes it once nobody holds it open.
:wait_until_gone
set /a "tries=0"
:wait_until_gone_again
"%SC%" query %NAME% >nul 2>&1
if errorlevel 1 exit /b 0
if %tries% geq 10 exit /b 1
set /a "tries+=1"
"%PING%" -n 2 127.0.0.1 >nul
goto :wait_until_gone_again
