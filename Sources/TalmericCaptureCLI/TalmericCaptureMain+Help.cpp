// What `--help` and `--version` print: the options a user can give, and the release.
#include "TalmericCaptureCLI/TalmericCaptureMain.hpp"

namespace talmeric::TalmericCaptureMain {

std::string versionText() {
    return std::string("talmeric-capture ") + TALMERIC_VERSION;
}

std::string helpText() {
    return R"(Usage: talmeric-capture [-o PATH] [--mic-device NAME] [--system-device NAME]
       talmeric-capture --list-devices
       talmeric-capture --watch-mic
       talmeric-capture --watch-devices observe [--mic vp|raw|off] [--out DIR]
       talmeric-capture --summarize-devices DIR

Records a conversation into one stereo file: your microphone on the left
channel, everything the computer plays on the right, with the far end's echo
taken out of the microphone. Press Enter, or send SIGINT or SIGTERM, to stop;
a report follows.

Recording:
  -o, --output PATH         record into the file PATH (.m4a), or into the
                            folder PATH under its dated name; by default
                            ~/Talmeric/yyyy-MM-dd_HH-mm-ss.m4a
      --mic-device NAME     record this microphone (a source, by its name
                            or description) rather than the default input
      --system-device NAME  record what this output device (a sink) plays
                            rather than what the default output plays
      --list-devices        list the microphones and output devices, the
                            defaults marked, and exit

Diagnostics:
      --watch-mic           print which applications use the microphone,
                            as JSON lines, until SIGINT or SIGTERM
      --watch-devices observe
                            record while you change audio devices and
                            journal what happens; --mic vp (through the
                            server's echo canceller), raw or off; --out
                            names the folder
      --summarize-devices DIR
                            check such a journal and print its report

  -h, --help                print this help and exit
      --version             print the version and exit

Exit status:
  0  the recording is whole (or the mode ended normally)
  2  the sound server refused access to the microphone
  3  an error, a command line not understood included; no finished file
  4  the file is finished, but audio is missing from it (see the report)

See talmeric-capture(1) and talmeric-autorecord(1).)";
}

}  // namespace talmeric::TalmericCaptureMain
