// The assertion handler over the platform log: one message per failed check, then the caller
// goes on. Any thread but the render thread.
#include "platform/foundation/AssertionHandler.h"

#include "platform/foundation/Log.h"

NSAssertionHandler *NSAssertionHandler::currentHandler() {
    static thread_local NSAssertionHandler handler;
    return &handler;
}

void NSAssertionHandler::handleFailureInMethod(const char *method, const char *className,
                                               const void *object, const char *fileName, long line,
                                               const char *description) {
    Log("*** Assertion failure in %s of <%s: %p>, %s:%ld: %s", method ? method : "(null)",
        className ? className : "(null)", object, fileName ? fileName : "(null)", line,
        description ? description : "(null)");
}
