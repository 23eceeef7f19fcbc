// GTK belongs to the main thread: it is initialised there, once, and other
// threads reach it only by posting to the main context.
#pragma once

namespace corvanta::platform::desktop {

// True on the thread that ran the program's static initialisation, which is
// the one that enters main().
bool on_main_thread();

// On the main thread: initialises GTK once and tells whether it can be used
// (a display was reached). On other threads: whether the main thread has done
// so successfully.
bool ensure_gtk();

}  // namespace corvanta::platform::desktop
