// Exports of the library frame: image input, creation, parameters, statistics.
#include <opencv2/core/types_c.h>

#include "frame/Export.h"
#include "objects/Tracking.h"

using namespace zeb;

namespace {

// Views an IplImage or CvMat as an 8-bit one-channel matrix. Returns false
// when `image` is neither (the "Inner function failed." case); `type` gets
// the element type of the array.
bool viewArray(const void* image, const uint8_t** pixels, int* cols, int* rows, size_t* step,
               int* type) {
  if (!image) return false;
  const CvMat* mat = static_cast<const CvMat*>(image);
  if (CV_IS_MAT_HDR(mat)) {
    if (!mat->data.ptr) return false;
    *pixels = mat->data.ptr;
    *cols = mat->cols;
    *rows = mat->rows;
    *step = mat->step ? static_cast<size_t>(mat->step) : static_cast<size_t>(mat->cols);
    *type = CV_MAT_TYPE(mat->type) & 0x1FF;
    return true;
  }
  const IplImage* img = static_cast<const IplImage*>(image);
  if (CV_IS_IMAGE_HDR(img)) {
    if (!img->imageData) return false;
    int x = 0, y = 0, w = img->width, h = img->height;
    if (img->roi) {
      if (img->roi->coi != 0) return false;
      x = img->roi->xOffset;
      y = img->roi->yOffset;
      w = img->roi->width;
      h = img->roi->height;
    }
    if (w <= 0 || h <= 0) return false;
    const unsigned depth = static_cast<unsigned>(img->depth);
    int cvDepth = depth == IPL_DEPTH_8U    ? CV_8U
                  : depth == IPL_DEPTH_8S  ? CV_8S
                  : depth == IPL_DEPTH_16U ? CV_16U
                  : depth == IPL_DEPTH_16S ? CV_16S
                  : depth == IPL_DEPTH_32S ? CV_32S
                  : depth == IPL_DEPTH_32F ? CV_32F
                  : depth == IPL_DEPTH_64F ? CV_64F
                                           : -1;
    if (cvDepth < 0 || img->nChannels < 1 || img->nChannels > 4) return false;
    int elemSize = ((depth & 255) >> 3) * img->nChannels;
    *pixels = reinterpret_cast<const uint8_t*>(img->imageData) +
              static_cast<size_t>(y) * img->widthStep + static_cast<size_t>(x) * elemSize;
    *cols = w;
    *rows = h;
    *step = static_cast<size_t>(img->widthStep);
    *type = CV_MAKETYPE(cvDepth, img->nChannels);
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

ZEB_API void zebSetImage(int handle, const void* image, int) {
  withMemory(handle, "CvAssociativeMemory::SetImage", 0, [&](CvAssociativeMemory& m) {
    if (refusedWhileBusy(m, "CvAssociativeMemory::SetImage")) return 0;
    const uint8_t* pixels = nullptr;
    int cols = 0, rows = 0, type = 0;
    size_t step = 0;
    if (!viewArray(image, &pixels, &cols, &rows, &step, &type)) {
      m.sourceSet = false;  // the failed view leaves no source matrix
      report(err::SetImageInner);
      return 0;
    }
    if (type != CV_8UC1) {
      report(err::SetImageFormat);
      return 0;
    }
    m.setFrame(pixels, cols, rows, step);
    return 0;
  });
}

ZEB_API void zebSetImageAsArray(int handle, int width, int height, const unsigned char* data,
                                const unsigned char*) {
  withMemory(handle, "CvAssociativeMemory::SetImage", 0, [&](CvAssociativeMemory& m) {
    if (refusedWhileBusy(m, "CvAssociativeMemory::SetImage")) return 0;
    if (!data || width <= 0 || height <= 0) {
      m.sourceSet = false;
      report(err::SetImageInner);
      return 0;
    }
    m.setFrame(data, width, height, static_cast<size_t>(width));
    return 0;
  });
}

ZEB_API void zebCreate(int handle, int width, int height, int levels, int trees, int clusters) {
  withMemory(handle, "CvAssociativeMemory::Create", 0, [&](CvAssociativeMemory& m) {
    if (refusedWhileBusy(m, "CvAssociativeMemory::Create")) return 0;
    m.create(width, height, levels, trees, (clusters & 0xFF) != 0);
    return 0;
  });
}

ZEB_API void zebDestroy(int handle) {
  withMemory(handle, "CvAssociativeMemory::Destroy", 0, [&](CvAssociativeMemory& m) {
    if (deferIfBusy(m, kDeferDestroy, 1)) return 0;
    m.destroy();
    return 0;
  });
}

ZEB_API unsigned int zebGetVersion(void) { return ZEB062_VERSION_NUMBER; }

ZEB_API void zebSetActiveTree(int handle, int n) {
  withMemory(handle, "CvAssociativeMemory::SetActiveTree", 0, [&](CvAssociativeMemory& m) {
    m.selectTree(n);
    return 0;
  });
}

ZEB_API void zebClearTreeData(int handle) {
  withMemory(handle, "CvAssociativeMemory::ClearTreeData", 0, [&](CvAssociativeMemory& m) {
    if (!m.created() || deferIfBusy(m, kDeferClear, 1)) return 0;
    releaseTracking(m);
    if (m.created()) m.clearActiveTree();
    return 0;
  });
}

ZEB_API void zebSetParam(int handle, unsigned int id, double value) {
  withMemory(handle, "CvAssociativeMemory::SetParam", 0, [&](CvAssociativeMemory& m) {
    m.setParam(id, value);
    return 0;
  });
}

ZEB_API void zebRestartTimeForOptimization(int handle) {
  withMemory(handle, "CvAssociativeMemory::RestartTimeForOptimization", 0,
             [&](CvAssociativeMemory& m) {
               m.timerStart = tickCount();
               return 0;
             });
}

ZEB_API short zebGetBaseNodeLevel(int handle, short level) {
  return withMemory(handle, "", static_cast<short>(0), [&](CvAssociativeMemory&) {
    return static_cast<short>((level * (level + 5)) >> 1);
  });
}

ZEB_API short zebGetNodeTotalLevels(int handle) {
  return withMemory(handle, "", static_cast<short>(0), [&](CvAssociativeMemory& m) {
    if (!m.created()) return static_cast<short>(0);
    int t = m.active().deepestLevel;
    return static_cast<short>(((t * (t + 5)) >> 1) + 1);
  });
}

ZEB_API short zebGetTotalLevels(int handle) {
  return withMemory(handle, "", static_cast<short>(0), [&](CvAssociativeMemory& m) {
    return m.created() ? m.active().deepestLevel : static_cast<short>(0);
  });
}

ZEB_API int zebGetClustersTotal(int handle) {
  return withMemory(handle, "", 0, [&](CvAssociativeMemory& m) {
    return m.created() ? m.active().clustersTotal : 0;
  });
}

ZEB_API int zebGetTotalABases(int handle) {
  return withMemory(handle, "", 0, [&](CvAssociativeMemory& m) {
    return m.created() ? m.active().basesTotal : 0;
  });
}

ZEB_API int zebGetProgress(int handle) {
  return withMemoryUncounted(handle, "", 0, [&](CvAssociativeMemory& m) {
    return static_cast<int>(m.progress.load(std::memory_order_relaxed));
  });
}

ZEB_API int64_t zebGetCurIndex(int handle) {
  return withMemory(handle, "", static_cast<int64_t>(0), [&](CvAssociativeMemory& m) {
    return m.created() ? m.active().currentIndex : static_cast<int64_t>(0);
  });
}

ZEB_API int64_t zebGetWrRdCounter(int handle) {
  return withMemory(handle, "", static_cast<int64_t>(0), [&](CvAssociativeMemory& m) {
    return m.created() ? m.active().wrRdCounter : static_cast<int64_t>(0);
  });
}

ZEB_API ZebSize zebGetKeyImageSize(int handle) {
  return withMemory(handle, "", ZebSize{0, 0}, [&](CvAssociativeMemory& m) {
    return m.created() ? ZebSize{m.geometry.keyWidth, m.geometry.keyHeight} : ZebSize{0, 0};
  });
}

ZEB_API ZebSize zebGetBaseKeySize(int handle) {
  return withMemory(handle, "", ZebSize{0, 0}, [&](CvAssociativeMemory& m) {
    return m.created() ? ZebSize{m.geometry.baseWidth, m.geometry.baseHeight} : ZebSize{0, 0};
  });
}

ZEB_API double zebEstimateOpportunityForTraining(int handle, ZebRect rect) {
  return withMemory(handle, "CvAssociativeMemory::EstimateOpportunityForTraining", 0.0,
                    [&](CvAssociativeMemory& m) {
                      return m.estimateOpportunity(rect.x, rect.y, rect.width, rect.height);
                    });
}

}  // extern "C"
