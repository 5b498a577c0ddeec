// The indexer's own texts: message boxes (text and caption) and log lines.
#pragma once

namespace avi2zeb::text {

inline constexpr const char* kAppCaption = "AVI 2 ZEB";
inline constexpr const char* kAlreadyRunning = "AVI 2 ZEB application is already running!";

inline constexpr const char* kNoSource = "The source video file was not chosen.";
inline constexpr const char* kAddCaption = "Adding of new video";
inline constexpr const char* kAlreadyAdded = "This video already was added to ZEB search tree.";
// The number 1000 is part of the text; no code reads it, so it has to be edited by hand along with
// any limit it describes.
inline constexpr const char* kTableFull = "ZEB search tree already holds 1000 videos.";
inline constexpr const char* kInShards =
    "The index goes on in shards beside its data file; add videos to it with avi2zeb.";
inline constexpr const char* kSearchCaption = "Searching process";
// The shared index could not be written, or an add was not kept.
inline constexpr const char* kIndexBusy =
    "Another program is changing the index.\nTry again when it has finished.";
// One %s, the reason; the text supplies the closing full stop itself.
inline constexpr const char* kNotAdded = "The video was not added: %s.";
// One %s, the folder.
inline constexpr const char* kNoVideosInFolder = "There are no video files in the folder %s.";
inline constexpr const char* kAddFolder = "Add a folder of videos...";
// Lower-case and without a full stop, unlike kIndexBusy, so it can stand inside a longer line such
// as the reason slot of kBatchNotAdded.
inline constexpr const char* kIndexBusyLine = "another program is changing the index";
// A batch of videos added one after another.
inline constexpr const char* kBatchAdded = "Added \"%s\" as film %d.";
// One %s, the video.
inline constexpr const char* kBatchStored = "%s: not added: already stored.";
// Two %s: the video, then the reason.
inline constexpr const char* kBatchNotAdded = "%s: not added: %s.";
inline constexpr const char* kCancel = "Cancel";
// One %s, placed inside quotes by the text.
inline constexpr const char* kAddCancelled =
    "Adding of \"%s\" was cancelled; the index is as it was before it.";
// The %s takes the position reached as already formatted text, not a number.
inline constexpr const char* kSearchCancelled =
    "The searching was cancelled at %s; the frames searched so far are counted.";
inline constexpr const char* kRemoveFilm = "Remove film...";
// The film number comes first as %d, then the title as %s; kRemoved keeps the same order.
inline constexpr const char* kRemoveQuestion =
    "Do you really want to remove film %d \"%s\" from ZEB search tree?";
inline constexpr const char* kRemoveCaption = "Removing of a film";
inline constexpr const char* kRemoved = "Film %d \"%s\" was removed.";
// One %s, the index.
inline constexpr const char* kReloaded =
    "The index %s was changed by another program; loaded again.";

inline constexpr const char* kCannotOpenSource =
    "The application cannot open this file: %s.\nCheck video codec please.";
inline constexpr const char* kCannotOpenFilm =
    "The application cannot open this file: \"%s\"\nCheck path of source video please.";
inline constexpr const char* kVideoSelectCaption = "Video file selecting";
inline constexpr const char* kNoIntersections = "There are no intersections with this video.";
inline constexpr const char* kIntersectionsCaption = "Intersections showing";
inline constexpr const char* kFinished = "Processing is finished!";
inline constexpr const char* kFinishedCaption = "Video processing";
// Three %s: the two names without extension, since the text adds ".avi" itself, then the moment as
// text.
inline constexpr const char* kIntersectionText = "Intersection of \"%s.avi\" with \"%s.avi\" at %s";

inline constexpr const char* kClearQuestion = "Do you really want to clear ZEB search tree data?";
inline constexpr const char* kClearCaption = "Clearing of ZEB data";
inline constexpr const char* kClearing = "Clearing...";
inline constexpr const char* kCleared = "All ZEB search tree data was cleared.";

inline constexpr const char* kSaving = "Saving...";
// One %s, the file, quoted by the text; kNotSaved takes the same argument.
inline constexpr const char* kSaved = "File: \"%s\" was saved.";
inline constexpr const char* kNotSaved = "File: \"%s\" was not saved.";
inline constexpr const char* kLoading = "Loading...";
inline constexpr const char* kLoadFault = "The application cannot open file (operation fault).";
inline constexpr const char* kLoadCaption = "ZEB data loading";
// One %s, the file.
inline constexpr const char* kNotLoaded = "The file %s is not loaded (recognition data is absent).";
inline constexpr const char* kOpenVideoHint = "Now open the video file.";
// A part of a data file that is passed over, as avi2zeb says it.
inline constexpr const char* kLoadNote = "%s: %s; the index loads without it";

inline constexpr const char* kCloseQuestion = "Do you really want to close AVI 2 ZEB application?";
inline constexpr const char* kCloseCaption = "Closing of AVI 2 ZEB application";
inline constexpr const char* kSaveCaption = "ZEB data saving";

inline constexpr const char* kDemoActive = "The option \"Write demo video\" is active.";
// One %s, the demo video's path.
inline constexpr const char* kDemoFile = "File: %s";

}  // namespace avi2zeb::text
