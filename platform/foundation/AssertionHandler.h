// The assertion handler: where a failed check inside a method is reported. A report logs one
// message and returns, so that the caller goes on. Any thread but the render thread.
#pragma once

class NSAssertionHandler {
  public:
    // The calling thread's handler.
    static NSAssertionHandler *currentHandler();

    // Logs "*** Assertion failure in <method> of <className: object>, <fileName>:<line>:
    // <description>" as one message.
    void handleFailureInMethod(const char *method, const char *className, const void *object,
                               const char *fileName, long line, const char *description);
};
