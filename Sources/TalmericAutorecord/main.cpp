/*
 * Hands the process's arguments to AutorecordMain::main and returns its exit status.
 */
#include "TalmericAutorecord/AutorecordMain.hpp"

int main(int argc, char** argv) {
    return talmeric::AutorecordMain::main(argc, argv);
}
