#include <malloc.h>

#include "app/program.h"

int main(int argc, char** argv) {
  // Large blocks (job lists, logs read whole) are mapped and handed back when freed, and free
  // memory at the top of a heap is returned: by default both limits grow with the largest block
  // freed so far, and a server that once listed many jobs would keep that much for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  return wf::RunProgram(argc, argv);
}
