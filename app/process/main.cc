#include "app/process/run.h"

int main(int argc, char** argv) { return paperloom_lib::run(argc, argv, paperloom_assets::table()); }
