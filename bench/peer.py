"""The peer: the same application directory in an NSIS "portable" single-file launcher, as
desktop application packagers make them. It extracts everything into a fresh directory
below the temporary directory, runs a program from there with the launcher's own arguments
and waits for it, then removes the directory and passes the exit code on.

The program it runs is started.exe, packed beside the application's files, which notes the
moment it was entered: the peer's time until its program runs is measured like the
launcher's time until run_code."""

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
  File "{started}"
  ${{GetParameters}} $1
  ExecWait '"$0\started.exe" $1' $2
  SetOutPath $TEMP
  RMDir /r $0
  SetErrorLevel $2
SectionEnd
"""


def write_script(path, app_dir, started_exe, output, compressor):
    """compressor: "lzma" or "zlib", both solid."""
    with open(path, "w") as out:
        out.write(SCRIPT.format(compressor=compressor, name=os.path.basename(output),
                                output=os.path.abspath(output),
                                app_dir=os.path.abspath(app_dir),
                                started=os.path.abspath(started_exe)))


def makensis_command(script):
    return ["makensis", "-V1", "-NOCD", script]
