// Modal boxes that never hold the client open: every box run through
// runModalBox is answered, as if its window were closed, by
// closeRunningBoxes(), which closing the client calls first. Without it a
// box left on the screen keeps its nested loop, and with it the whole
// process, running after every window is gone. Main thread only.
#pragma once

typedef struct _GtkDialog GtkDialog;

namespace marvix {

// gtk_dialog_run, remembered while it runs; its response.
int runModalBox(GtkDialog* dialog);
// Answers every box still running with GTK_RESPONSE_DELETE_EVENT.
void closeRunningBoxes();

} // namespace marvix
