// Change notification of local directories by polling.
//
// posix_dir::EnableNotification registers a callback and queues the
// directory; one process-wide thread, started with the first registration
// and stopped at exit, takes the queued directories in turn and compares
// each one's modification time (st_mtim) with the one it saw before. The
// first look only takes the reading; a later difference calls the callback
// with a temporary directory object on the same path and takes the directory
// out of the queue, until CheckForChanges or EnableNotification queues it
// again. A directory that cannot be looked at (removed) counts as changed.
#pragma once

#include <cstdint>

// The per-directory state (change_notification.cc).
struct PosixNotificationRecord;

// The pause between two looks while `queued` directories wait:
// max(1000 / queued, 100) milliseconds, so each directory is looked at about
// once a second while there are at most ten.
int64_t NotificationPauseMs(uint32_t queued);

// The body of the notification thread.
void* PosixNotificationThread(void*);

// Stops and joins the notification thread; run at process exit.
void StopPosixNotificationThread();
