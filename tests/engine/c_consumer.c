/* Compiled as C to prove that the public header is plain C. */
#include <stdio.h>

#include "AssociativeMemory.h"

int main(void) {
  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);
  ZebSize s = zebGetBaseKeySize(h);
  ZebRect r = {16, 12, 288, 216};
  double e = zebEstimateOpportunityForTraining(h, r);
  printf("%d %dx%d %.1f\n", (int)h, s.width, s.height, e);
  zebClose(h);
  return 0;
}
