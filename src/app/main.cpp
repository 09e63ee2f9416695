#include "app/shell.h"

int main(int argc, char** argv) { return app::main_entry(argc, argv); }
