@echo off
rem Stops and removes the service "Quelmo" and its event source "Quelmo".
rem quelmo.exe, its log T_KWZ.txt, the registry values the service wrote and
rem the events it logged (the Application log is left alone) stay.
rem
rem   uninstall.cmd
rem
rem On a PC where the Windows Installer package installed Quelmo it refuses
rem and changes nothing: use msiexec /x there.
rem Exit codes: 0 removed, or not installed in the first place; 1 a step
rem failed; 2 wrong arguments; 3 Quelmo is installed by its Windows
rem Installer package; 5 not run as administrator.
setlocal EnableExtensions DisableDelayedExpansion
rem Results are tested with "if errorlevel" only: Wine's cmd runs the right
rem side of && whatever the left side returned.
rem Full paths: cmd looks in the current directory before PATH.
set "SC=%SystemRoot%\System32\sc.exe"
set "FIND=%SystemRoot%\System32\find.exe"
set "PING=%SystemRoot%\System32\ping.exe"
set "REG=%SystemRoot%\System32\reg.exe"
set "NAME=Quelmo"
set "SCRIPT=uninstall"
rem Where the Windows Installer package records the build it installed.
set "MSI_KEY=HKLM\SOFTWARE\Quelmo"
set "SOURCE_KEY=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%NAME%"

if not "%~1"=="" goto :usage
call :refuse_if_msi
if errorlevel 1 exit /b 3

call :require_administrator
if errorlevel 1 exit /b 5

"%SC%" query %NAME% >nul 2>&1
if errorlevel 1 goto :not_installed
echo Stopping the service %NAME%.
call :stop_service
if errorlevel 1 (
  >&2 echo uninstall: the service %NAME% did not stop. Its status:
  "%SC%" query %NAME% 1>&2
  exit /b 1
)
"%SC%" delete %NAME%
if errorlevel 1 (
  >&2 echo uninstall: could not delete the service %NAME%.
  exit /b 1
)
call :remove_event_source
if errorlevel 1 exit /b 1
call :wait_until_gone
if errorlevel 1 (
  echo The service %NAME% is marked for deletion. Windows removes it once the
  echo Services console and anything else that has it open are closed.
  exit /b 0
)
echo The service %NAME% is removed.
exit /b 0

:not_installed
rem A source left behind by a service deleted some other way goes too.
call :remove_event_source
if errorlevel 1 exit /b 1
echo The service %NAME% is not installed: nothing else to do.
exit /b 0

:usage
>&2 echo usage: uninstall.cmd
>&2 echo Stops and removes the service %NAME%. Run as administrator.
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
>&2 echo uninstall: this needs an administrator. Open the command prompt with "Run as administrator" and run it again.
exit /b 1

rem Removes the event source's key, if there is one.
:remove_event_source
"%REG%" query "%SOURCE_KEY%" >nul 2>&1
if errorlevel 1 exit /b 0
echo Removing the event source %NAME%.
"%REG%" delete "%SOURCE_KEY%" /f >nul
if errorlevel 1 (
  >&2 echo uninstall: could not remove the event source's key %SOURCE_KEY%.
  exit /b 1
)
exit /b 0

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
