// Must not compile: the library's internal headers are neither installed
// nor exported, so no consumer can come to depend on them.
#include <gopher/detail/tcp.h>

int main() { return 0; }
