/* Trains pictures into an associative memory and recognises them again.
 *
 * Four grey pictures are made up (blocks of random brightness, a different
 * seed each) and trained with the numbers 1 to 4 as their data values. Then
 * each is shown again with noise added, and once more a picture that was never
 * trained: the memory names the number it learned with the picture, or finds
 * nothing. The exit status is 0 when every trained picture was recognised as
 * itself.
 *
 * Build against an installed zeb062 with CMake (find_package(zeb062)) or with
 * pkg-config; see CMakeLists.txt and Makefile beside this file. */
#include <stdio.h>
#include <stdlib.h>
#include <zeb062/AssociativeMemory.h>

enum { kWidth = 320, kHeight = 240, kPictures = 4, kBlock = 16 };

/* Small, portable random numbers, so that every run sees the same pictures. */
static unsigned nextRandom(unsigned *state) {
  *state = *state * 1103515245u + 12345u;
  return (*state >> 16) & 0x7fff;
}

/* A picture of kBlock x kBlock blocks of random brightness. */
static void makePicture(unsigned char *pixels, unsigned seed) {
  unsigned state = seed;
  unsigned char blocks[kHeight / kBlock][kWidth / kBlock];
  for (int by = 0; by < kHeight / kBlock; ++by)
    for (int bx = 0; bx < kWidth / kBlock; ++bx) blocks[by][bx] = (unsigned char)nextRandom(&state);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) pixels[y * kWidth + x] = blocks[y / kBlock][x / kBlock];
}

/* The same picture with up to +-amount of noise on every pixel. */
static void addNoise(unsigned char *pixels, int amount, unsigned seed) {
  unsigned state = seed;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    int v = pixels[i] + (int)(nextRandom(&state) % (2 * amount + 1)) - amount;
    pixels[i] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
  }
}

/* Shows the picture to the memory and reads its centre: the data value the
 * memory learned with it, or 0 when it finds none. */
static zeb64S recognise(int handle, const unsigned char *pixels, double *similarity) {
  int corrected[4];
  zeb64S *data = NULL;
  zebSetImageAsArray(handle, kWidth, kHeight, pixels, NULL);
  if (!zebRead_64S(handle, 16, 12, 288, 216, corrected, &data, NULL, NULL, similarity, false) ||
      data == NULL)
    return 0;
  return *data;
}

int main(void) {
  static unsigned char pixels[kWidth * kHeight];
  printf("zeb062 %s (library %u)\n", ZEB062_VERSION_STRING, zebGetVersion());
  if (zebGetVersion() < ZEB062_VERSION_NUMBER) {
    fprintf(stderr, "the library is older than its header\n");
    return 1;
  }

  /* A memory whose data values are 64-bit integers, for key images of the
   * 288 x 216 centre of a 320 x 240 picture, with 3 levels, one tree and
   * clusters. */
  int handle = zebOpen(ZEB_KEY_64S);
  if (handle == ZEB_NO_HANDLE) return 1;
  zebCreate(handle, 288, 216, 3, 1, 1);

  for (int i = 0; i < kPictures; ++i) {
    zeb64S number = i + 1;
    makePicture(pixels, 1000u + (unsigned)i);
    zebSetImageAsArray(handle, kWidth, kHeight, pixels, NULL);
    zebWrite_64S(handle, 16, 12, 288, 216, &number, true);
  }
  printf("trained %d pictures: %d associative bases\n", kPictures, zebGetTotalABases(handle));

  int failures = 0;
  for (int i = 0; i <= kPictures; ++i) {
    const int trained = i < kPictures;
    double similarity = 0.0;
    makePicture(pixels, 1000u + (unsigned)i);
    addNoise(pixels, 12, 7u + (unsigned)i);
    zeb64S found = recognise(handle, pixels, &similarity);
    if (found != 0)
      printf("picture %d%s: recognised as %lld, similarity %.3f\n", i + 1,
             trained ? "" : " (never trained)", (long long)found, similarity);
    else
      printf("picture %d%s: not recognised\n", i + 1, trained ? "" : " (never trained)");
    if (trained && found != i + 1) ++failures;
  }

  zebClose(handle);
  printf("%s\n", failures == 0 ? "all trained pictures recognised" : "some pictures were missed");
  return failures == 0 ? 0 : 1;
}
