#include "TalmericCaptureCLI/TalmericCaptureMain.hpp"

int main(int argc, char** argv) {
    return talmeric::TalmericCaptureMain::main(argc, argv);
}
