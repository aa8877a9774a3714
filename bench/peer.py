"""The peer: the same application directory in an NSIS "portable" single-file launcher, as
desktop application packagers make them. It extracts everything into a fresh directory
below the temporary directory, runs a program from there with the launcher's own arguments
and waits for it, then removes the directory and passes the exit code on.

The program it runs is packed beside the application's files and notes the moment it was
entered, so that the peer's time until its program runs is measured like the launcher's time
until run_code: started.exe, a trivial program, beside payloads whose program DLL is as
trivial (stamp.dll); run_host.exe, which loads the application's app.dll and calls its
run_code as the launcher's child does, beside an application that does work of its own (the
Lua example), so that both launchers run the same program."""

import os

SCRIPT = r"""Unicode true
SetCompressor /SOLID {compressor}
SilentInstall silent
RequestExecutionLevel user
Name "{name}"
OutFile "{output}"
!include FileFunc.nsh

Section
  ; GetTempFileName makes a fresh, unique name below $TEMP (as a file: make it a directory).
  GetTempFileName $0
  Delete $0
  CreateDirectory $0
  SetOutPath $0
  File /r "{app_dir}/*"
  File "{program}"
  ${{GetParameters}} $1
  ExecWait '"$0\{program_name}" $1' $2
  SetOutPath $TEMP
  RMDir /r $0
  SetErrorLevel $2
SectionEnd
"""


def write_script(path, app_dir, program_exe, output, compressor):
    """compressor: "lzma" or "zlib", both solid; program_exe: the program it runs."""
    with open(path, "w") as out:
        out.write(SCRIPT.format(compressor=compressor, name=os.path.basename(output),
                                output=os.path.abspath(output),
                                app_dir=os.path.abspath(app_dir),
                                program=os.path.abspath(program_exe),
                                program_name=os.path.basename(program_exe)))


def makensis_command(script):
    return ["makensis", "-V1", "-NOCD", script]
