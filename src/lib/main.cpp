// The executable's entry point.
#include "lib/dispatch/startup.h"

int main() { return corvel::process_entry(); }
