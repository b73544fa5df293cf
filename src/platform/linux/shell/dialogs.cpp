/*
 * Shows the native file chooser and message box, and puts text on the clipboard. Each dialog is
 * built from its options, run in a nested loop, read, and released before its function returns.
 * Neither dialog function produces an error: dismissing a dialog gives an ordinary string, so
 * callers must check the value itself.
 */
#include "platform/linux/shell/dialogs.h"

#include <string>
#include <vector>

namespace quobex::platform {

Result<std::string> runFileDialog(GtkWindow* parent, const app::FileDialogOptions& options, bool save) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.defaultFilename.empty())
      gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
  }
  for (const app::FileFilter& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, (f.displayName.empty() ? f.pattern : f.displayName).c_str());
    // "*.json;*.txt" holds several patterns.
    std::string_view rest = f.pattern;
    // Each pass cuts one pattern off the front: "*.json; *.txt" gives "*.json", then " *.txt",
    // trimmed to "*.txt". Without a further ";" the cut is npos, so the whole remainder is taken
    // and the loop ends. Empty pieces, as in "a;;b", are skipped.
    while (!rest.empty()) {
      std::size_t cut = rest.find(';');
      std::string_view one = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
      if (!one.empty()) gtk_file_filter_add_pattern(filter, std::string(one).c_str());
    }
    // The chooser takes over the filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::string path;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // A choice without a local path gives null here, and the result then stays empty, just as
    // after a cancel.
    if (char* chosen = gtk_file_chooser_get_filename(chooser)) {
      path = chosen;
      g_free(chosen);
    }
  }
  g_object_unref(dialog);
  return path;
}

Result<std::string> runMessageDialog(GtkWindow* parent, const app::MessageDialogOptions& options) {
  std::vector<std::string> buttons = options.buttons;
  if (buttons.empty()) {
    if (options.type == "question") {
      buttons = {"Yes", "No"};
    } else {
      buttons = {"OK"};
    }
  }
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (options.type == "warning") type = GTK_MESSAGE_WARNING;
  if (options.type == "error") type = GTK_MESSAGE_ERROR;
  if (options.type == "question") type = GTK_MESSAGE_QUESTION;
  // The message goes through "%s" so that a percent sign in it is shown as text, not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // Plain labels: an underscore in a button's text is shown, not taken as a mnemonic.
    GtkWidget* button = gtk_button_new_with_label(buttons[i].c_str());
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_show(button);
    // The response is the button's index, which tells apart even buttons with equal labels. If
    // several labels equal defaultButton, the last one becomes the default.
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
    if (buttons[i] == options.defaultButton)
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(i));
  }
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // GTK's own responses are negative, GTK_RESPONSE_DELETE_EVENT being -4, so they cannot be
  // mistaken for an index.
  if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) return buttons[response];
  // Closed without a button (Escape, the window's close button).
  return options.cancelButton;
}

void setClipboardText(std::string_view text) {
  // The length is passed along because a string_view need not end in a null.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                         static_cast<gint>(text.size()));
}

}  // namespace quobex::platform
