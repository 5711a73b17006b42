// Every widget and dialog of the toolkit layer in two windows, for screenshots under Xvfb.
//   toolkit_gallery [--dialog confirm|info|error|folder|custom]
#include <imgui.h>
#include <string>

#include "base/log.h"
#include "desktop/gui_app.h"
#include "desktop/gui_widgets.h"
#include "desktop/images.h"

using namespace qm::desktop;
using namespace qm::desktop::gui;

// The widgets are locals of main and the drawing callbacks capture them by reference. ImGui draws
// everything anew each frame, so text, ticks and open sections must live outside the callbacks,
// and main may not return before app.run() does.
int main(int argc, char** argv) {
  // Both arguments must be there before argv[2] is read. With none, or with a name not handled
  // below, the windows open without a dialog.
  const std::string dialog = argc > 2 && std::string(argv[1]) == "--dialog" ? argv[2] : "";
  auto created = App::create(AppOptions{"app.quillmoss.gallery", appIcon()});
  if (!created) {
    qm::log::printf("gallery: {}", created.error().text());
    return 1;
  }
  // The first star takes the value out of the result, the second follows the pointer in it.
  // created keeps owning the app, so it has to stay in scope to the end.
  App& app = **created;
  auto main = app.createWindow(WindowOptions{"gallery", 850, 620});
  auto second = app.createWindow(WindowOptions{"second window", 420, 300, true, true, false, 860, 0});

  Entry name;
  name.placeholder = "Display name";
  name.text = "Libera Chat";
  Entry password;
  password.password = true;
  password.text = "secret";
  Entry email;
  email.placeholder = "name@example.org";
  Entry notes;
  notes.multiline = true;
  notes.rows = 3;
  // The line break, dash, typographic quotes and ellipsis show whether the entry's font has glyphs
  // beyond ASCII.
  notes.text = "line one\nline two — with „Anführungszeichen“ and … ellipsis";
  Check tls("Use TLS", true);
  Check disabledCheck("Disabled box", false, false);
  Label wrapped(
      "Ein langer Hinweis, der umbricht: Änderungen werden lokal gespeichert und beim nächsten Auftrag "
      "verwendet. Größe, Übermäßig, ß.",
      FontKind::Regular, true);
  Label clipped(
      "A very long single line that is cut off at the width of its column with an ellipsis at the end "
      "of the visible part of the text",
      FontKind::Bold);
  clipped.clip = true;
  Label selectable("Selectable progress line: 12:00:01 register sent\n12:00:03 waiting 30s for NickServ");
  selectable.selectable = true;
  selectable.wrap = true;
  Button low("Start", Icon::Play, Importance::Low);
  Button normal("Copy code", Icon::Copy);
  Button high("Save", Icon::None, Importance::High);
  Button disabled("Pause", Icon::Pause, Importance::Low);
  disabled.enabled = false;
  Button folder("Choose folder…", Icon::FolderOpen);
  Button gear("Settings", Icon::Settings);
  Button refresh("Pair again", Icon::Refresh, Importance::Low);
  Button computer("Open pairing page", Icon::Computer);
  ProgressBar progress;
  progress.value = 0.62;
  Accordion accordion;
  accordion.titles = {"Downloads", "Archives", "Show log"};
  // The flags run parallel to titles: Downloads starts open, the other two closed.
  accordion.open = {true, false, false};
  Card card;
  List list;
  const char* networks[] = {"irc.libera.chat", "irc.rizon.net", "Network 3"};
  SplitPane split;
  split.offset = 0.28f;
  std::string chosen = "(none)";

  // chosen is written when the picker answers, not when it opens; a dismissed picker gives an
  // empty optional and so "(dismissed)". The Folder row shows the new value the next time it is
  // drawn.
  folder.onTap = [&] {
    main->dialogs().folderPicker("/usr/share",
                                 [&](std::optional<std::string> p) { chosen = p.value_or("(dismissed)"); });
  };
  main->setContent([&] {
    split.draw(
        "split",
        [&] {
          Label("Existing networks", FontKind::Bold).draw();
          // Each row draws two labels, hence the height of two text lines with spacing. The count
          // 3 must match the networks array, which the callback indexes unchecked.
          list.draw("networks", 3, ImGui::GetTextLineHeightWithSpacing() * 2, [&](int i) {
            Label(networks[i], FontKind::Bold).draw();
            Label(i == 0 ? "#books +2" : "No channels").draw();
          });
        },
        [&] {
          scrollArea("right", 0, 0, [&] {
            wrapped.draw();
            // ImGui hides what follows "##" and uses it only for the widget's identity, so each
            // entry needs a different one while the form supplies the visible name.
            form("form", {{"Display name", [&] { name.draw("##name"); }},
                          {"TLS", [&] { tls.draw("tls"); }},
                          {"Password", [&] { password.draw("##pw"); }},
                          {"E-mail", [&] { email.draw("##mail"); }},
                          {"Notes", [&] { notes.draw("##notes"); }},
                          {"Folder", [&] {
                             folder.draw("folder");
                             ImGui::SameLine();
                             // The path is printed as it is; a percent sign in it is not taken as
                             // a format.
                             ImGui::TextUnformatted(chosen.c_str());
                           }}});
            disabledCheck.draw("dis");
            clipped.draw();
            low.draw("low");
            ImGui::SameLine();
            normal.draw("normal");
            ImGui::SameLine();
            high.draw("high");
            ImGui::SameLine();
            disabled.draw("disabled");
            gear.draw("gear");
            ImGui::SameLine();
            refresh.draw("refresh");
            ImGui::SameLine();
            computer.draw("computer");
            progress.draw();
            card.draw("card", "Pair this client", [&] {
              // Labels that keep no state between frames can be built on the spot, unlike the
              // selectable one, which is declared outside.
              Label code("QM7-4KD2", FontKind::Code);
              code.align = Align::Center;
              code.draw();
              grid2("g", 2, [&](int i) { Label(i == 0 ? "left cell" : "right cell").draw(); });
            });
            accordion.draw("acc", [&](int i) {
              if (i == 0) selectable.draw("##sel");
            });
          });
        });
  });
  second->setContent([&] {
    Label("Second window with its own context", FontKind::Title).draw();
    Label("Umlaute: äöü ÄÖÜ ß · „Zitat“ — Gedankenstrich … Auslassung € → ✓", FontKind::Regular, true).draw();
  });
  main->show();
  second->show();

  if (dialog == "confirm") {
    main->dialogs().confirm("Pair again?", "The stored credentials are discarded. Continue?", [](bool) {});
  } else if (dialog == "info") {
    main->dialogs().information("Information", "The settings were saved.");
  } else if (dialog == "error") {
    main->dialogs().error(qm::Error("persist local settings: open /x/client.json: permission denied"));
  } else if (dialog == "folder") {
    // Running the button's own callback opens the same picker as a click would.
    folder.onTap();
  } else if (dialog == "custom") {
    Dialogs::Custom c;
    c.title = "IRC settings";
    c.width = 950;
    c.height = 700;
    c.confirmText = "Save";
    c.dismissText = "Cancel";
    c.content = [&] {
      // This field edits the same Entry as the main form, so both show one text; its own id "##n2"
      // keeps the two apart. The callback refers to name, which outlives this block, and not to c,
      // which is moved away.
      form("f", {{"Client name", [] { Label("desk-7").draw(); }},
                 {"Download folder", [&] { name.draw("##n2"); }}});
    };
    main->dialogs().custom(std::move(c));
  }
  app.run();
  return 0;
}
