// The one table of the library's messages that errors carry without
// allocating, as out-of-memory errors must: strings built at load time,
// kept by Error::Static.
#pragma once

#include <string>  // std::string

#include "gopher/result.h"

namespace gopher::detail {

namespace messages {
inline const std::string menuLineTooLong = "menu line too long";
inline const std::string outOfMemoryReadingAMenu =
    "out of memory reading a menu";
inline const std::string outOfMemoryCopyingAnItem =
    "out of memory copying an item";
inline const std::string outOfMemoryParsingAMenuLine =
    "out of memory parsing a menu line";
inline const std::string outOfMemoryWritingAMenuLine =
    "out of memory writing a menu line";
inline const std::string outOfMemoryWritingMenuText =
    "out of memory writing menu text";
inline const std::string outOfMemoryWritingAnItemAsJSON =
    "out of memory writing an item as JSON";
inline const std::string outOfMemoryWritingAMenuAsJSON =
    "out of memory writing a menu as JSON";
inline const std::string outOfMemoryQuotingAText =
    "out of memory quoting a text";
inline const std::string outOfMemoryReadingAURI = "out of memory reading a uri";
inline const std::string outOfMemoryWritingAURI = "out of memory writing a uri";
inline const std::string outOfMemoryReadingAReply =
    "out of memory reading a reply";
inline const std::string outOfMemoryFetchingAFile =
    "out of memory fetching a file";
inline const std::string outOfMemoryFetchingAMenu =
    "out of memory fetching a menu";
inline const std::string outOfMemoryFetchingAURI =
    "out of memory fetching a uri";
inline const std::string readFromAMovedFromStream =
    "read from a moved-from stream";
// The transport's and the engine's.
inline const std::string outOfMemoryFetching = "out of memory fetching";
inline const std::string outOfMemoryStartingAFetch =
    "out of memory starting a fetch";
inline const std::string outOfMemoryPostingATask =
    "out of memory posting a task";
inline const std::string outOfMemorySpeakingTLS = "out of memory speaking tls";
inline const std::string outOfMemoryLookingUpAName =
    "out of memory looking up a name";
inline const std::string outOfMemoryMakingAContext =
    "out of memory making a context";
// The message of every operation a stop ends.
inline const std::string operationCanceled = "operation canceled";
}  // namespace messages

// An out-of-memory error with one of the messages above.
inline Error outOfMemory(const std::string& message) noexcept {
  return Error(ErrorKind::OutOfMemory, Error::Static{&message});
}

}  // namespace gopher::detail
