// sealstamp: prints a development token for the gateway (see sealstamp.hpp).
#include <cstdio>

#include "sealstamp.hpp"

int main() { return sealstamp::run(stdout, stderr); }
