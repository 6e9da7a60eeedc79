// The executable's entry point.
#include "app/startup.h"

int main(int argc, char** argv) {
  return corvel::process_entry(argc, argv);
}
