// A small tour of the engine.
#include <cstdio>

#include "error.h"

int main() {
  tarnwick::EngineError e = tarnwick::SchemaError::unknown_collection(7);
  std::printf("%s\n", e.display().c_str());
  return 0;
}
