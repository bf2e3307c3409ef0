/* The library's public headers seen by a C compiler: they must compile as C,
 * and the covering rule must answer C as it answers C++. */
#include "gazeengine/gazeengine.h"

int32_t StatePathCoversFromC(const char* prefix, const char* path);

int32_t StatePathCoversFromC(const char* prefix, const char* path) {
  return gzStatePathCovers(prefix, path);
}
