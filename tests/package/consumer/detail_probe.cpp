// Must not compile: the library's internal headers are neither installed
// nor exported, so no consumer can come to depend on them.
#include <gopher/net/tcp.h>

int main() { return 0; }
