/**
 * @file zeb062/AssociativeMemory.h
 * zeb062 - associative memory for grey-scale images.
 *
 * Public interface: plain C functions on integer handles. A handle is a slot
 * index 0..999 of the library's handle table; ZEB_NO_HANDLE (1000) means "no
 * handle". Every function takes the handle first in an int of which only the
 * low 16 bits count. A handle that does not resolve (out of range, free slot,
 * other key type for a per-type function) is never reported: the function
 * returns its neutral result (nothing, 0, false or NULL).
 *
 * Failures detected after the handle resolved are reported through the error
 * handler (see zebRedirectError) with an OpenCV status code, the function name
 * "CvAssociativeMemory::<operation>", a fixed message, the source name
 * "AssociativeMemory" and a line number; then the function returns its
 * neutral result. No exception ever leaves the library, and nothing in it
 * ends the process.
 *
 * The library has no threads and no locks: one memory must be used by one
 * thread at a time, and zebOpen/zebClose must not race with each other.
 *
 * This header is valid C (C99) and C++.
 */
#ifndef ZEB_ASSOCIATIVE_MEMORY_H
#define ZEB_ASSOCIATIVE_MEMORY_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/** @name Version
 * Version of this header. zebGetVersion() returns the library's own
 * ZEB062_VERSION_NUMBER, so a program can check that the library it runs with
 * is at least the one it was built against. Programs built against 1.x run
 * with any later 1.y (the shared library's soname is libzeb062.so.1). @{ */
#define ZEB062_VERSION_MAJOR 1
#define ZEB062_VERSION_MINOR 0
#define ZEB062_VERSION_PATCH 0
#define ZEB062_VERSION_NUMBER \
  (ZEB062_VERSION_MAJOR * 10000 + ZEB062_VERSION_MINOR * 100 + ZEB062_VERSION_PATCH)
#define ZEB062_VERSION_STRING "1.0.0"
/** @} */

#if defined(ZEB_BUILDING_LIBRARY)
#define ZEB_API __attribute__((visibility("default")))
#else
#define ZEB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Shared types                                                              */
/* ------------------------------------------------------------------------ */

#define ZEB_NO_HANDLE 1000   /**< "no handle", what zebOpen returns when it cannot open */
#define ZEB_MAX_HANDLES 1000 /**< slots of the handle table */

/** @name Size bounds
 * The largest sizes the library accepts. Larger ones are refused with a
 * report (-10) before anything is allocated or changed. @{ */
/** Most pixels of a frame (zebSetImage, zebSetImageAsArray): the largest
 * frame whose pixel sum fits the 32-bit integral image; 3840 x 2160 fits.
 * The integral image, (width + 1) x (height + 1) x 4 bytes and at most
 * 68 MB, is all that a frame allocates. */
#define ZEB_MAX_FRAME_PIXELS 8421504
/** Largest side of a key image (zebCreate; smaller sides are raised to 40). */
#define ZEB_MAX_KEY_IMAGE_SIDE 16384
/** Most elements of a memory's finest key (zebCreate): the distance of two
 * keys, up to 65534 per element, must fit 32 bits. With the automatic number
 * of levels every key image of up to 1279 x 1279 pixels stays within it;
 * larger ones may need fewer levels (5 for 1280 x 720). */
#define ZEB_MAX_KEY_ELEMENTS 32768
/** Most trees of one memory (zebCreate). */
#define ZEB_MAX_TREES 4096
/** @} */

/** @name Key types
 * Key type codes accepted by zebOpen: the size in bytes of the data value
 * stored with every learned key image. @{ */
#define ZEB_KEY_32S 4
#define ZEB_KEY_64S 8
#define ZEB_KEY_160U 20
#define ZEB_KEY_192U 24
/** @} */

/** @name Data values
 * Data values of the four key types. @{ */
typedef int32_t zeb32S;
typedef int64_t zeb64S;
typedef struct zeb160U {
  uint32_t w[5];
} zeb160U;
typedef struct zeb192U {
  uint32_t w[6];
} zeb192U;
/** @} */

/** Same layout as OpenCV's CvSize and CvRect. */
typedef struct ZebSize {
  int width;
  int height;
} ZebSize;
typedef struct ZebRect {
  int x;
  int y;
  int width;
  int height;
} ZebRect;

/** @name Parameters
 * Parameter ids of zebSetParam (see there). @{ */
#define ZEB_PARAM_OPTIMIZATION_INTERVAL 0    /**< ms between automatic prunings */
#define ZEB_PARAM_LOST_FRAME_LIMIT 1         /**< tracking: calls an object may go unseen */
#define ZEB_PARAM_TRACKING_DISTANCE_LIMIT 2  /**< tracking: pixels to the continuing object */
#define ZEB_PARAM_SEARCH_RANGE 3             /**< tracking: range of the particles, pixels */
#define ZEB_PARAM_MATCH_THRESHOLD_BASE 4     /**< base of the trees' match thresholds */
#define ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT 5 /**< use count that spares a base from pruning */
#define ZEB_PARAM_SCALE_STEP 9               /**< window growth between scan passes */
/** @} */

/** Record passed to an RcgAMFunc. */
typedef struct RecognitionResult {
  int x, y, width, height; /**< rectangle in image pixels */
  double similarity;       /**< 0..1, 0.5 is the border of a match */
  int totalBases;          /**< associative bases of the active tree */
  void *trajectory;        /**< NULL in recognition */
} RecognitionResult;

/** @name Notification types
 * Notification types of RcgAMFunc. @{ */
#define ZEB_EVENT_START 0       /**< start of a call; data and result NULL */
#define ZEB_EVENT_WINDOW_MISS 1 /**< a scan window was not recognised */
#define ZEB_EVENT_WINDOW_HIT 2  /**< a scan window was recognised */
#define ZEB_EVENT_OBJECT 3      /**< recognition: an object found in the frame */
#define ZEB_EVENT_FOLLOWED 4    /**< tracking: a followed object is still alive */
#define ZEB_EVENT_TRAINED 5     /**< tracking: an object was trained where it is */
#define ZEB_EVENT_END 6         /**< end of a call; similarity = smoothed similarity */
#define ZEB_EVENT_LOST 7        /**< tracking: a followed object is lost or released */
/** @} */

/** Notification callback of recognition and tracking. data and result are
 * valid only during the call. In tracking notifications (types 4, 5, 7)
 * result->trajectory is the address of the object's trajectory slot, a
 * void* the caller may keep a pointer in (the library only clears it when
 * the object goes; the _sq functions keep a ZebTrajectory there). Type 7 is
 * also issued, with userParam NULL, to the callback of the last tracking
 * call for every followed object when the memory's tracking data is
 * released: by zebClose, zebDestroy, zebClearTreeData, zebCreate,
 * zebReadPackedData and zebLoad.
 *
 * A callback may call the library. zebClose, zebDestroy and zebClearTreeData
 * on the memory whose call is running stop that call (no further
 * notification) and take effect when it returns; zebCreate, zebSetImage,
 * zebSetImageAsArray, zebSetParam, zebSetActiveTree, zebReadPackedData,
 * zebLoad, zebSave, zebRemoveWithId, zebRemoveWithMask and zebOptimizeAssociativeTree on it are
 * refused with a report (-5). Reads, writes, recognition and tracking are
 * allowed; the tree is not pruned before the running call ends.
 *
 * The same holds in the threshold callback (RcgTrdFunc) and the visitors of
 * zebDoForEach and zebDoForEachNode, which run while a search or walk holds
 * places in the tree: there, on the memory whose call is running, reads,
 * writes, recognition, tracking, walks, zebWritePackedData and
 * zebEstimateOpportunityForTraining are refused with a report (-5) as well,
 * and only the getters, zebGetPackedDataSize, zebCheckPackedData,
 * zebSetRcgTrdFunc and zebRestartTimeForOptimization answer. */
typedef void (*RcgAMFunc)(int type, void *data, RecognitionResult *result, void *userParam);

/** Threshold callback of a tree: called by the recognition search for the best
 * leaf child; its result becomes that leaf's threshold. rect points to the
 * search's current rectangle (x, y, width, height). */
typedef int (*RcgTrdFunc)(int keyWidth, int keyHeight, const short *key, void *data, int distance,
                          int *rect);

/** Last 100 centres of an object; the valid points are the last `count`. */
typedef struct ZebTrajectory {
  int points[100][2];
  int count;
} ZebTrajectory;

/** @name Result records
 * Element of the arrays returned by the _sq functions. @{ */
typedef struct ZebResultRecord_32S {
  int type, x, y, width, height;
  float similarity;
  zeb32S data;
  ZebTrajectory trajectory;
} ZebResultRecord_32S;
typedef struct ZebResultRecord_64S {
  int type, x, y, width, height;
  float similarity;
  zeb64S data;
  ZebTrajectory trajectory;
} ZebResultRecord_64S;
typedef struct ZebResultRecord_160U {
  int type, x, y, width, height;
  float similarity;
  zeb160U data;
  ZebTrajectory trajectory;
} ZebResultRecord_160U;
typedef struct ZebResultRecord_192U {
  int type, x, y, width, height;
  float similarity;
  zeb192U data;
  ZebTrajectory trajectory;
} ZebResultRecord_192U;
/** @} */

/** @name Enumeration callbacks
 * Enumeration callbacks; returning false stops the walk, and so does a
 * zebClose, zebDestroy or zebClearTreeData of the walked memory from inside
 * one (see RcgAMFunc for what else a visitor may call). @{ */
typedef bool (*ZebBaseVisitor)(int keyWidth, int keyHeight, const short *key, void *data, int idLow,
                               int idHigh, int useCountLow, int useCountHigh, int liveChildren,
                               short level, int userData);
typedef bool (*ZebNodeVisitor)(int keyWidth, int keyHeight, const short *centreKey, int idLow,
                               int idHigh, int64_t *useTotal, int liveMembers, short nodeLevel,
                               int userData);
/** @} */

/* ------------------------------------------------------------------------ */
/* Version                                                                   */
/* ------------------------------------------------------------------------ */

/** The library's ZEB062_VERSION_NUMBER: major * 10000 + minor * 100 + patch. */
ZEB_API unsigned int zebGetVersion(void);

/* ------------------------------------------------------------------------ */
/* Errors                                                                    */
/* ------------------------------------------------------------------------ */

/** Error handler, the shape of OpenCV's classic CvErrorCallback. */
typedef int (*ZebErrorCallback)(int status, const char *func_name, const char *err_msg,
                                const char *file_name, int line, void *userdata);

/** Installs an error handler (NULL restores the default one, which writes one
 * line to standard error) and returns the previous handler; its userdata goes
 * to *prevUserdata when that pointer is given. */
ZEB_API ZebErrorCallback zebRedirectError(ZebErrorCallback callback, void *userdata,
                                          void **prevUserdata);
/** Status of the last report (0 when none since the last zebSetErrStatus). */
ZEB_API int zebGetErrStatus(void);
ZEB_API void zebSetErrStatus(int status);

/* ------------------------------------------------------------------------ */
/* Handles                                                                   */
/* ------------------------------------------------------------------------ */

/** Opens an empty memory for key type 4, 8, 20 or 24. Returns its handle, or
 * ZEB_NO_HANDLE when the type is unknown or all 1000 slots are in use. */
ZEB_API unsigned short zebOpen(short keyType);
/** Releases the memory and frees its slot. Closing a free slot does nothing. */
ZEB_API void zebClose(int handle);

/* ------------------------------------------------------------------------ */
/* Creation, parameters, statistics                                          */
/* ------------------------------------------------------------------------ */

/** Builds `trees` search trees (0 = 1) for key images of width x height pixels
 * (each at least 40), with `levels` key levels (0 = automatic) and clusters
 * when the low byte of `clusters` is non-zero. Releases earlier trees. */
ZEB_API void zebCreate(int handle, int width, int height, int levels, int trees, int clusters);
/** Releases the trees and the current frame; the handle stays open. */
ZEB_API void zebDestroy(int handle);
/** Selects the active tree; n is clamped to 0..trees-1. */
ZEB_API void zebSetActiveTree(int handle, int n);
/** Empties the active tree back to its root. */
ZEB_API void zebClearTreeData(int handle);
/** Parameters (ZEB_PARAM_...): 0 OptimizationInterval (ms), 1 LostFrameLimit,
 * 2 TrackingDistanceLimit, 3 SearchRange, 4 MatchThresholdBase,
 * 5 OptimizationCountLimit, 9 ScaleStep. Other ids change nothing. A value
 * that is not finite, or out of the range of an integer parameter (1 and 5:
 * 64-bit, 2 and 3: 32-bit), is refused with a report (-211) and changes
 * nothing. A scan uses at least the ScaleStep that grows its window by one
 * pixel per pass (1 / the smaller key image side). */
ZEB_API void zebSetParam(int handle, unsigned int id, double value);
ZEB_API void zebRestartTimeForOptimization(int handle);

/** level * (level + 5) / 2 */
ZEB_API short zebGetBaseNodeLevel(int handle, short level);
/** T * (T + 5) / 2 + 1 with T the deepest level of the active tree */
ZEB_API short zebGetNodeTotalLevels(int handle);
ZEB_API short zebGetTotalLevels(int handle);
ZEB_API int zebGetClustersTotal(int handle);
ZEB_API int zebGetTotalABases(int handle);
ZEB_API int zebGetProgress(int handle);
ZEB_API int64_t zebGetCurIndex(int handle);
ZEB_API int64_t zebGetWrRdCounter(int handle);
ZEB_API ZebSize zebGetKeyImageSize(int handle);
ZEB_API ZebSize zebGetBaseKeySize(int handle);

/* ------------------------------------------------------------------------ */
/* Image input                                                               */
/* ------------------------------------------------------------------------ */

/** Makes an 8-bit one-channel image the current frame. `image` is an OpenCV
 * IplImage* or CvMat*; the third argument is ignored. The pixels are read
 * during the call only. */
ZEB_API void zebSetImage(int handle, const void *image, int unused);
/** The same for `height` rows of `width` bytes each at `data`; data2 is not
 * used and may be NULL. */
ZEB_API void zebSetImageAsArray(int handle, int width, int height, const unsigned char *data,
                                const unsigned char *data2);

/* ------------------------------------------------------------------------ */
/* Training, recognition search, removal, enumeration                         */
/* ------------------------------------------------------------------------ */

#define ZEB_DECLARE_FAMILY(S, T)                                                               \
  ZEB_API void zebWrite_##S(int handle, int x, int y, int width, int height, const T *apData,  \
                            bool scan);                                                        \
  ZEB_API bool zebRead_##S(int handle, int x, int y, int width, int height, int *outRect,      \
                           T **ppData, int64_t *pId, int64_t *pUseCount, double *pSimilarity,  \
                           bool continuePastMiss);                                             \
  ZEB_API void zebRemoveWithId_##S(int handle, const T *apData);                               \
  ZEB_API int zebRemoveWithMask_##S(int handle, const T *apData, const T *apMask);             \
  ZEB_API bool zebDoForEach_##S(int handle, ZebBaseVisitor callback, int userData);            \
  ZEB_API int zebObjectRecognition_##S(int handle, RcgAMFunc callback, void *userParam);       \
  ZEB_API ZebResultRecord_##S *zebObjectRecognition_sq_##S(int handle, int *count);            \
  ZEB_API int zebObjectTracking_##S(int handle, RcgAMFunc callback, void *userParam,           \
                                    int autoTrain, double candidateSimilarityLimit,            \
                                    double similarityLimit);                                   \
  ZEB_API ZebResultRecord_##S *zebObjectTracking_sq_##S(int handle, int *count, int autoTrain, \
                                                        double candidateSimilarityLimit,       \
                                                        double similarityLimit);               \
  ZEB_API void zebSetRcgTrdFunc_##S(int handle, RcgTrdFunc function);

/** @name Per key type: training, search, removal, enumeration, recognition, tracking
 * zebWrite_*: trains the rectangle's key pyramid into the active tree with
 *   *apData; with `scan`, also a block of slightly shifted copies.
 * zebRead_*: searches the rectangle; outRect (4 ints, required) gets the
 *   corrected rectangle; ppData, pId, pUseCount, pSimilarity (optional) get
 *   the deepest base reached. Returns true when every level matched.
 * zebRemoveWithId_*: removes every base carrying *apData.
 * zebRemoveWithMask_*: removes the key images of every data value that
 *   equals *apData in the bits set in *apMask (e.g. a mask of the film part
 *   of a value removes a whole film). A base of such a value stays while a
 *   base of another value hangs below it, and then takes the value of its
 *   newest child; bases above the last level and clusters left without
 *   members go. Returns the number of bases removed (0 when nothing was, and
 *   after a report: no trees, apData or apMask NULL, or called from a
 *   callback of a running call on the memory).
 * zebDoForEach_*: visits every base but the root in pre-order.
 * zebObjectRecognition_*: scans the whole frame for stored objects.
 * zebObjectRecognition_sq_*: the same, results as an array owned by the
 *   library (valid until the next _sq call on the handle or zebClose); NULL
 *   and *count unchanged when nothing was recognised.
 * zebObjectTracking_*: follows the stored objects from frame to frame (one
 *   call per frame, after zebSetImage): scans the frame (types 0, 1, 2),
 *   ages the followed objects (type 4, or 7 when one was not seen for more
 *   than LostFrameLimit calls), continues each with the nearest found object
 *   of its data value within TrackingDistanceLimit and starts new ones
 *   silently, then 6. With the low byte of autoTrain set it also trains
 *   objects whose recognition weakened (type 5): a continued, still object
 *   whose mean similarity is below candidateSimilarityLimit while the
 *   smoothed similarity is below similarityLimit, or an object not found in
 *   the last call that a read near its place finds above similarityLimit.
 * zebObjectTracking_sq_*: the same, results as an array as for
 *   zebObjectRecognition_sq_* (records of types 2, 4, 5), each followed
 *   object with its trajectory (last 100 centres).
 * zebSetRcgTrdFunc_*: installs the active tree's threshold callback. @{ */
ZEB_DECLARE_FAMILY(32S, zeb32S)
ZEB_DECLARE_FAMILY(64S, zeb64S)
ZEB_DECLARE_FAMILY(160U, zeb160U)
ZEB_DECLARE_FAMILY(192U, zeb192U)
#undef ZEB_DECLARE_FAMILY
/** @} */

/** Visits every cluster of the active tree in pre-order; false when clusters
 * are disabled or a callback stopped the walk. */
ZEB_API bool zebDoForEachNode(int handle, ZebNodeVisitor callback, int userData);
/** Prunes rarely used bases of the active tree. */
ZEB_API void zebOptimizeAssociativeTree(int handle);
/** Mean absolute contrast (0..1) of the finest key image of the rectangle. */
ZEB_API double zebEstimateOpportunityForTraining(int handle, ZebRect rect);

/* ------------------------------------------------------------------------ */
/* Packed data and memory files                                               */
/* ------------------------------------------------------------------------ */

/** Size in bytes of the packed image of the active tree. */
ZEB_API int zebGetPackedDataSize(int handle);
/** Writes the packed image into `data` (at least zebGetPackedDataSize bytes). */
ZEB_API void zebWritePackedData(int handle, void *data);
/** Reads a packed image that zebWritePackedData produced. The image carries no
 * length: the caller must pass a whole image. Prefer zebReadPackedDataSized. */
ZEB_API void zebReadPackedData(int handle, const void *data);
/** Reads a packed image of `length` bytes. A damaged image is refused with a
 * report before anything changes. Returns true when the image was read. */
ZEB_API bool zebReadPackedDataSized(int handle, const void *data, size_t length);
/** Checks, without changing anything, that `length` bytes at `data` hold a
 * sound packed image of the handle's key type. */
ZEB_API bool zebCheckPackedData(int handle, const void *data, size_t length);

/** Cluster image of a packed image: the cluster hierarchy that reading the
 * packed image (`packedLength` bytes) builds, kept beside it so that
 * zebReadPackedDataClustered restores the hierarchy instead of building it
 * again. zebGetClusterDataSize returns its size in bytes (0 when the packed
 * image is refused, with a report); zebWriteClusterData writes it into `data`
 * (`length` bytes, at least that size) and returns true when it did. The
 * image depends on the packed image alone. */
ZEB_API int64_t zebGetClusterDataSize(int handle, const void *packed, size_t packedLength);
ZEB_API bool zebWriteClusterData(int handle, const void *packed, size_t packedLength, void *data,
                                 size_t length);
/** Reads a packed image as zebReadPackedDataSized does. When `clusters`
 * (`clustersLength` bytes, may be NULL) is the sound cluster image of that
 * packed image, the stored hierarchy is restored as it is; otherwise it is
 * built by filing every base, as without one. Returns true when the packed
 * image was read. */
ZEB_API bool zebReadPackedDataClustered(int handle, const void *packed, size_t packedLength,
                                        const void *clusters, size_t clustersLength);

/** Writes the active tree (optimised first unless skipOptimization) to a
 * memory file: the tag "AMv0.6" and a zero byte, the size S of the packed
 * image (32-bit little-endian), the S bytes of the image (as
 * zebWritePackedData writes it), then a 44-byte checksum trailer that readers
 * of the tag, S and the image never reach: a magic (0x89 "AMsum" CR LF), the
 * trailer's length and version (32-bit), the XXH3-64 of the 11 header bytes
 * and of the image, the XXH3-64 of the trailer's bytes before it, and its
 * length again in its last 4 bytes.
 *
 * The previous file stays whole until the new one is complete: the bytes go
 * to a temporary beside it (".NAME.save-" and ten random characters), which
 * gets the old file's mode (a new file: 0666 less the umask) and, where the
 * caller may give it, its owner, is synced to disk and renamed over it. A
 * link is followed to the file it leads to (in a sticky folder that all may
 * write, only a link of the caller or of the folder's owner); a file the
 * caller may not write and a folder are refused; a device is written in
 * place. A save killed midway may leave its temporary behind.
 * Returns true when the file was written completely and is on disk. */
ZEB_API bool zebSave(int handle, const char *fileName, bool skipOptimization);
/** Reads a memory file: "AMv0.0" to "AMv0.6" with or without the checksum
 * trailer, and "AMv0.7" as earlier releases wrote it (checksums in a 23-byte
 * header). The trailer is checked where the bytes after the image claim one
 * (its magic right after the image, its magic and length at the end of the
 * file, or bytes exactly as long as their last 4 bytes say); other bytes
 * after the image are ignored. A damaged file (cut short, unreadable tag,
 * newer version, failed checksum, damaged trailer) is refused with a report
 * under "CvAssociativeMemory::Load" that names the damage, and changes
 * nothing; a file that cannot be opened is refused without one. Returns true
 * when the file was read and handed to the packed-data reader (which may
 * still refuse the image with a report). */
ZEB_API bool zebLoad(int handle, const char *fileName);

#ifdef __cplusplus
}
#endif

#endif /* ZEB_ASSOCIATIVE_MEMORY_H */
