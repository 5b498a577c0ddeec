// Error reports of the library: the classic status/handler shape, kept here
// because the installed OpenCV no longer offers a returning cvError.
#pragma once

#include "zeb062/AssociativeMemory.h"

namespace zeb {

// OpenCV status codes the library reports.
enum Status : int {
  // Every status here is negative, so zero, as set through zebSetErrStatus(0), never matches a
  // reported code.
  kStsBackTrace = -1,
  kStsNoMem = -4,
  kStsBadSize = -10,
  kStsNullPtr = -27,
  kStsUnmatchedSizes = -209,
  kStsUnsupportedFormat = -210,
  kStsBadArg = -5,
  kStsOutOfRange = -211,
};

// One entry of the message table: what every report of one failure carries.
struct ErrorSite {
  // Stored by report as the global status and passed to the handler as its status argument.
  int code;
  // Passed to the handler as func.
  const char* function;
  const char* message;
  // Passed to the handler as its line argument. It is fixed per entry, so every report of one
  // failure carries the same value.
  int line;
};

// Records the status and calls the installed handler. Never throws.
void report(const ErrorSite& site);
// For reports with no table entry. kBusyMessage and kBusyLine below are not an ErrorSite, so they
// are reported through this overload, with the caller supplying code and function.
void report(int code, const char* function, const char* message, int line);

// Passed as the file argument of every report, so handlers see this name and never a path.
inline constexpr const char* kSourceName = "AssociativeMemory";

namespace err {
// The only entry with kStsBackTrace.
inline constexpr ErrorSite SetImageInner{kStsBackTrace, "CvAssociativeMemory::SetImage",
                                         "Inner function failed.", 2254};
inline constexpr ErrorSite SetImageFormat{kStsUnsupportedFormat, "CvAssociativeMemory::SetImage",
                                          "Source images must have 8uC1 type", 2257};
inline constexpr ErrorSite ReadArea{kStsBadSize, "CvAssociativeMemory::Read",
                                    "Incorrect size of interest area", 2296};
// ReadNotCreated and ReadNoSource share kStsNullPtr and function. Only message and line tell them
// apart, as with the Write, Remove and RemoveWithMask null entries.
inline constexpr ErrorSite ReadNotCreated{kStsNullPtr, "CvAssociativeMemory::Read",
                                          "Associative memory is not created", 2298};
inline constexpr ErrorSite ReadNoSource{kStsNullPtr, "CvAssociativeMemory::Read",
                                        "Source image is not set", 2299};
inline constexpr ErrorSite WriteArea{kStsBadSize, "CvAssociativeMemory::Write",
                                     "Incorrect size interest area", 2334};
inline constexpr ErrorSite WriteNotCreated{kStsNullPtr, "CvAssociativeMemory::Write",
                                           "Associative memory is not created", 2336};
inline constexpr ErrorSite WriteNoSource{kStsNullPtr, "CvAssociativeMemory::Write",
                                         "Source image is not set", 2337};
// The message ends with a space, and handlers comparing text receive it as it stands.
inline constexpr ErrorSite WriteNullData{kStsNullPtr, "CvAssociativeMemory::Write",
                                         "NULL apData pointer ", 2338};
inline constexpr ErrorSite RemoveNotCreated{kStsNullPtr, "CvAssociativeMemory::RemoveWithId",
                                            "Associative memory is not created", 2412};
inline constexpr ErrorSite RemoveNullData{kStsNullPtr, "CvAssociativeMemory::RemoveWithId",
                                          "NULL apData pointer ", 2413};
inline constexpr ErrorSite RecognitionNullCallback{kStsNullPtr,
                                                   "CvAssociativeMemory::ObjectRecognition",
                                                   "The pointer of RcgAMFunc is NULL", 2515};
inline constexpr ErrorSite TrackingNullCallback{kStsNullPtr, "CvAssociativeMemory::ObjectTracking",
                                                "The pointer of RcgAMFunc is NULL", 2705};
inline constexpr ErrorSite WritePackedNull{kStsNullPtr, "CvAssociativeMemory::WritePackedData",
                                           "The pointer of packed data is NULL", 2933};
inline constexpr ErrorSite WritePackedNotCreated{
    kStsNullPtr, "CvAssociativeMemory::WritePackedData", "Associative memory is not created", 2935};
inline constexpr ErrorSite ReadPackedNull{kStsNullPtr, "CvAssociativeMemory::ReadPackedData",
                                          "The pointer of packed data is NULL", 2967};
// ReadPackedType and ReadPackedKeySize share kStsUnmatchedSizes. A handler tells them apart by
// message or line only.
inline constexpr ErrorSite ReadPackedType{kStsUnmatchedSizes, "CvAssociativeMemory::ReadPackedData",
                                          "Size of input data do not match to actual settings",
                                          2975};
inline constexpr ErrorSite ReadPackedKeySize{
    kStsUnmatchedSizes, "CvAssociativeMemory::ReadPackedData",
    "'Key image size' do not match to actual settings", 2981};
// Beyond the classic table: values no parameter can take, and calls that
// would pull the memory from under a running call's callback.
inline constexpr ErrorSite SetParamValue{kStsOutOfRange, "CvAssociativeMemory::SetParam",
                                         "Parameter value out of range", 2238};
// Sizes beyond what the library bounds (zeb062/AssociativeMemory.h).
inline constexpr ErrorSite CreateKeyImageSize{kStsBadSize, "CvAssociativeMemory::Create",
                                              "Key image size out of range", 2235};
// CreateKeyImageSize, CreateKeyElements and CreateTrees all carry kStsBadSize and the same
// function name.
inline constexpr ErrorSite CreateKeyElements{kStsBadSize, "CvAssociativeMemory::Create",
                                             "Finest key too large: fewer key levels are needed",
                                             2236};
inline constexpr ErrorSite CreateTrees{kStsBadSize, "CvAssociativeMemory::Create", "Too many trees",
                                       2237};
// Same function as SetImageFormat but a different code: kStsBadSize for size,
// kStsUnsupportedFormat for pixel type.
inline constexpr ErrorSite SetImageSize{kStsBadSize, "CvAssociativeMemory::SetImage",
                                        "Image is larger than a frame may be", 2255};
// Removal under a mask of the data value (zebRemoveWithMask_*).
inline constexpr ErrorSite RemoveMaskNotCreated{kStsNullPtr, "CvAssociativeMemory::RemoveWithMask",
                                                "Associative memory is not created", 2414};
// One message covers a null data pointer and a null mask pointer alike, so the report does not say
// which was null.
inline constexpr ErrorSite RemoveMaskNullData{kStsNullPtr, "CvAssociativeMemory::RemoveWithMask",
                                              "NULL apData or apMask pointer ", 2415};
// Carries no code or function of its own. Each caller pairs it with kBusyLine through the int
// overload of report.
inline constexpr const char* kBusyMessage = "Memory is in use by the running call of this callback";
inline constexpr int kBusyLine = 2239;
}  // namespace err

}  // namespace zeb
