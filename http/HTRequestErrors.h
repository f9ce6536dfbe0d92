/*
 * Gives the error domain and the codes that requests fail with; the codes start at 1, so zero
 * matches none of them.
 */
#pragma once

inline constexpr const char* HTRequestErrorDomain = "HTRequestErrorDomain";

enum HTNetworkErrorType : int {
    HTConnectionFailureErrorType = 1,
    HTRequestTimedOutErrorType = 2,
    HTAuthenticationErrorType = 3,
    HTRequestCancelledErrorType = 4,
    HTUnableToCreateRequestErrorType = 5,
    HTInternalErrorWhileBuildingRequestType = 6,
    HTInternalErrorWhileApplyingCredentialsType = 7,
    HTFileManagementError = 8,
    HTTooMuchRedirectionErrorType = 9,
    HTUnhandledExceptionError = 10,
    HTCompressionError = 11,
};
