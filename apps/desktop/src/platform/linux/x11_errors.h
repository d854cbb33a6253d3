#pragma once
// Xlib gives the protocol errors of every connection to one handler for the whole process: its
// default one prints and ends the process, GTK's drops those of displays it did not open. An
// error on a connection of ours (a window of another application that has closed, a key another
// client grabbed) stays with that connection instead, whoever installed the handler: noted for
// the calls that look for it, ignored elsewhere.
typedef struct _XDisplay Display;

namespace vestral::platform {

// For every error from now on; before another thread uses the display.
void keep_errors(Display* display);
// Once the display is closed: another may be given its address.
void forget_errors(Display* display);

// Whether a request made on the display after the trap was set failed.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    // Waits for the server to have handled every request made so far.
    bool failed() const;

private:
    Display* display_;
    unsigned long first_;
};

}  // namespace vestral::platform
