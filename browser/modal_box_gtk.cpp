#include "browser/modal_box_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

namespace marvix {

namespace {

std::vector<GtkDialog*>& runningBoxes() {
    static std::vector<GtkDialog*> boxes;
    return boxes;
}

} // namespace

int runModalBox(GtkDialog* dialog) {
    auto& boxes = runningBoxes();
    boxes.push_back(dialog);
    const int response = gtk_dialog_run(dialog);
    boxes.erase(std::remove(boxes.begin(), boxes.end(), dialog), boxes.end());
    return response;
}

void closeRunningBoxes() {
    // A copy: answering a box lets its caller go on only once control is
    // back in that box's loop, but keep the list stable meanwhile anyway.
    const std::vector<GtkDialog*> boxes = runningBoxes();
    for (GtkDialog* dialog : boxes)
        gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
}

} // namespace marvix
