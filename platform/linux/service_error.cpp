/*
 * Turns numeric Windows error codes into the IoError values that the service calls return.
 * service_error picks an error kind for callers that branch on the sort of failure, and takes the
 * wording from service_error_message. Both are plain switches over the code with no shared state,
 * so several threads may call them at once. A code that one switch lacks falls to its default, so
 * a new code may need an entry in both.
 */
#include <fmt/format.h>

#include "platform/service_manager.hpp"

namespace platform {

// Returns string literals, so the view stays valid for the whole run and needs no freeing. Unknown
// codes get a fixed text; service_error adds the number itself.
std::string_view service_error_message(std::uint32_t code) {
    switch (code) {
        case 0:
            return "The operation completed successfully.";
        case kErrorFileNotFound:
            return "The system cannot find the file specified.";
        case 3:
            return "The system cannot find the path specified.";
        case kErrorAccessDenied:
            return "Access is denied.";
        case kErrorInvalidHandle:
            return "The handle is invalid.";
        case 8:
            return "Not enough memory resources are available to process this command.";
        case kErrorInvalidData:
            return "The data is invalid.";
        case 112:
            return "There is not enough space on the disk.";
        case kErrorInvalidParameter:
            return "The parameter is incorrect.";
        case kErrorCallNotImplemented:
            return "This function is not supported on this system.";
        case kErrorInvalidName:
            return "The filename, directory name, or volume label syntax is incorrect.";
        // The %1 goes out as it stands, since nothing here fills in an argument.
        case 193:
            return "%1 is not a valid Win32 application.";
        case kErrorInvalidServiceControl:
            return "The requested control is not valid for this service.";
        case kErrorServiceRequestTimeout:
            return "The service did not respond to the start or control request in a timely fashion.";
        case 1054:
            return "A thread could not be created for the service.";
        case kErrorServiceAlreadyRunning:
            return "An instance of the service is already running.";
        case kErrorServiceDisabled:
            return "The service cannot be started, either because it is disabled or because it has no "
                   "enabled "
                   "devices associated with it.";
        case kErrorServiceDoesNotExist:
            return "The specified service does not exist as an installed service.";
        case kErrorServiceCannotAcceptCtrl:
            return "The service cannot accept control messages at this time.";
        case kErrorServiceNotActive:
            return "The service has not been started.";
        case kErrorFailedServiceControllerConnect:
            return "The service process could not connect to the service controller.";
        case kErrorServiceSpecificError:
            return "The service has returned a service-specific error code.";
        case kErrorProcessAborted:
            return "The process terminated unexpectedly.";
        case kErrorServiceMarkedForDelete:
            return "The specified service has been marked for deletion.";
        case kErrorServiceExists:
            return "The specified service already exists.";
        case kErrorServiceNeverStarted:
            return "No attempts to start the service have been made since the last boot.";
        case kErrorDuplicateServiceName:
            return "The name is already in use as either a service name or a service display name.";
        case 1359:
            return "An internal error occurred.";
        default:
            return "Unknown error.";
    }
}

// Builds an error even for code 0, so callers that got a code from a peer test it for zero first,
// as done_result in service_manager.cpp does. Code 3, for example, gives NotFound, the text "The
// system cannot find the path specified. (os error 3)" and 3 as the raw code.
tessel::IoError service_error(std::uint32_t code) {
    tessel::ErrorKind kind = tessel::ErrorKind::Other;
    switch (code) {
        case kErrorFileNotFound:
        case 3:
            kind = tessel::ErrorKind::NotFound;
            break;
        case kErrorAccessDenied:
            kind = tessel::ErrorKind::PermissionDenied;
            break;
        case kErrorInvalidHandle:
        case kErrorInvalidParameter:
        case kErrorInvalidName:
            kind = tessel::ErrorKind::InvalidInput;
            break;
        case kErrorInvalidData:
            kind = tessel::ErrorKind::InvalidData;
            break;
        case 8:
            kind = tessel::ErrorKind::OutOfMemory;
            break;
        case kErrorServiceRequestTimeout:
            kind = tessel::ErrorKind::TimedOut;
            break;
        case kErrorCallNotImplemented:
            kind = tessel::ErrorKind::Unsupported;
            break;
        // Codes with a message but no matching kind stay Other, such as 112 for a full disk.
        default:
            break;
    }
    // The message is passed as an argument, not as the format string, so special characters in it
    // print unchanged.
    return {kind, fmt::format("{} (os error {})", service_error_message(code), code), static_cast<int>(code)};
}

}  // namespace platform
