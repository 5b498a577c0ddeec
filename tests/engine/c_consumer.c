/* Compiled as C to prove that the public header is plain C, and run as a
 * test: the library it loads is the version of the header, and a memory
 * opens, creates and closes through the C interface. */
#include <stdio.h>
#include <string.h>

#include "zeb062/AssociativeMemory.h"

int main(void) {
  char expected[32];
  snprintf(expected, sizeof expected, "%d.%d.%d", ZEB062_VERSION_MAJOR, ZEB062_VERSION_MINOR,
           ZEB062_VERSION_PATCH);
  if (strcmp(expected, ZEB062_VERSION_STRING) != 0 || zebGetVersion() != ZEB062_VERSION_NUMBER) {
    fprintf(stderr, "version: header %s (%d), library %u\n", ZEB062_VERSION_STRING,
            ZEB062_VERSION_NUMBER, zebGetVersion());
    return 1;
  }
  unsigned short h = zebOpen(ZEB_KEY_64S);
  if (h == ZEB_NO_HANDLE) return 1;
  zebCreate(h, 288, 216, 3, 1, 1);
  ZebSize s = zebGetBaseKeySize(h);
  ZebRect r = {16, 12, 288, 216};
  double e = zebEstimateOpportunityForTraining(h, r);
  ZebSize k = zebGetKeyImageSize(h);
  printf("zeb062 %s: handle %d, key image %dx%d, base key %dx%d, opportunity %.1f\n",
         ZEB062_VERSION_STRING, (int)h, k.width, k.height, s.width, s.height, e);
  zebClose(h);
  return k.width == 288 && k.height == 216 && s.width > 0 && s.height > 0 ? 0 : 1;
}
