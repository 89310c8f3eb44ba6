// The whole window's scenes of tarnwell-render: every screen signed out,
// every screen signed in with synced files and a failed upload (at the
// default size and as tall as the page, at the smallest size and with the
// widest sidebar), the folder replacement question, and the
// initialization-failure screen.
#include "RenderWindow.hpp"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QScrollArea>

#include <cstdio>

#include "Screens/ContentView.hpp"
#include "ViewKit/DesktopDetailScaffold.hpp"
#include "window/WindowHarness.hpp"

using namespace tarnwell;
using namespace tarnwell::testing;

namespace {

// Names of the scenes to render; when empty, every scene is saved.
QStringList wanted;

// A name filtered out returns true, so skipping a scene never counts as a failure. With a positive
// height only the top rows are grabbed. For example, height 1500 on a window resized to 3200 gives
// a 1280 by 1500 image; otherwise the widget's whole rect is taken.
bool save(QWidget* widget, const QDir& folder, const QString& name, int height = -1) {
    if (!wanted.isEmpty() && !wanted.contains(name)) return true;
    // Lets pending layout and paint events run before the grab.
    settle(250);
    const QString file = folder.filePath(name + QStringLiteral(".png"));
    const QRect area = height > 0 ? QRect(0, 0, widget->width(), height) : widget->rect();
    const bool saved = widget->grab(area).save(file);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(file));
    return saved;
}

// Each screen at the default size and, scrolled nowhere, as tall as it gets.
bool renderScreens(WindowHarness& harness, const QDir& folder, const QString& suffix) {
    // The same ContentView serves every destination, so it is looked up once before the loop.
    auto* content = harness.window()->findChild<ContentView*>();
    bool ok = content != nullptr;
    for (DesktopDestination destination : desktop_destination::allCases) {
        content->setSelectedDestination(destination);
        // Each pass leaves the window 3200 tall, so the default size is restored before the next
        // screen is captured.
        harness.window()->resize(1280, 860);
        const QString name = QStringLiteral("window-") + desktop_destination::rawValue(destination) + suffix;
        ok = save(harness.window(), folder, name) && ok;
        // A very tall window lets the screen lay out without being cut off, so its true bottom can
        // be measured.
        harness.window()->resize(1280, 3200);
        settle(250);
        QWidget* screen = content->scaffold()->content();
        // The bottom edge of the screen's content, mapped into window coordinates, plus a 28 pixel
        // margin. For example, content starting at y 60 and 1400 tall gives 1488.
        const int bottom = screen->mapTo(harness.window(), QPoint(0, screen->height())).y() + 28;
        // The max keeps short screens at least as tall as the default window.
        ok = save(harness.window(), folder, name + QStringLiteral("-full"), std::max(860, bottom)) && ok;
    }
    // Restored so the next group of scenes starts from the default size.
    harness.window()->resize(1280, 860);
    return ok;
}

// Each screen at the smallest window, then with the divider dragged as far
// right as it goes.
bool renderSmallest(WindowHarness& harness, const QDir& folder, const QString& suffix) {
    auto* content = harness.window()->findChild<ContentView*>();
    bool ok = true;
    harness.window()->resize(1120, 760);
    settle(100);
    // The first pass is at the plain 1120 width. The second drags the divider to the window's full
    // width first, and the drag stays in effect for every destination in that pass.
    for (const QString& width : {QStringLiteral("-1120"), QStringLiteral("-wide-sidebar")}) {
        if (width == QStringLiteral("-wide-sidebar")) harness.dragDividerTo(1120);
        for (DesktopDestination destination : desktop_destination::allCases) {
            content->setSelectedDestination(destination);
            ok = save(harness.window(), folder,
                      QStringLiteral("window-") + desktop_destination::rawValue(destination) + suffix + width) &&
                 ok;
        }
    }
    // Divider and size are put back so any later capture in the same harness, such as the
    // replacement question, starts from the default layout.
    harness.dragDividerTo(320);
    harness.window()->resize(1280, 860);
    return ok;
}

bool renderSignedOut(const QDir& folder) {
    WindowHarness harness;
    harness.open();
    // Capturing before bootstrap finishes would show a half-loaded window.
    spinUntil([&] { return harness.model()->didBootstrap(); });
    bool ok = renderScreens(harness, folder, QStringLiteral("-signed-out"));
    return renderSmallest(harness, folder, QStringLiteral("-signed-out")) && ok;
}

bool renderSignedIn(const QDir& folder) {
    WindowHarness harness;
    // Two folders of files are written before the window opens, so the sync that follows has
    // content to upload.
    harness.documents.write("Projects/atlas/brief.md", "# Atlas\n");
    harness.documents.write("Projects/atlas/budget.csv", "item,cost\nrent,10\n");
    harness.documents.write("Research/papers/notes.txt", "reading list\n");
    harness.documents.write("Research/papers/summary.md", "summary\n");
    harness.documents.write("Research/setup.exe", "MZ");
    harness.open();
    DesktopAppModel* model = harness.model();
    spinUntil([&] { return model->didBootstrap(); });
    model->setEmail(QString::fromLatin1(WindowHarness::email));
    model->setPassword(QString::fromLatin1(WindowHarness::password));
    const auto login = model->login();
    spinUntil([&] { return login.isFinished(); });
    // The chooser hands back this preset path on the next addFolder, so no dialog waits for input.
    harness.chooser->next = QString::fromStdString((harness.documents.path() / "Projects").string());
    model->addFolder();
    harness.chooser->next = QString::fromStdString((harness.documents.path() / "Research").string());
    model->addFolder();
    // The mode is set before startSync so the sync runs in that mode; the wait allows up to 60
    // seconds.
    model->setMode(SyncMode::ultra);
    const auto start = model->startSync();
    spinUntil([&] { return start.isFinished(); }, 60000);
    // The backend records paths relative to the added folder, so budget.csv under Projects appears
    // as atlas/budget.csv.
    for (const auto& file : harness.backend.files()) {
        if (file["path"] == "atlas/budget.csv") {
            harness.backend.failIngestForKey(file["storage_key"], "Parser could not read the table");
        }
    }
    // The worker processes the uploads, including the one marked to fail, and refreshStatus then
    // brings that failure into the model before any capture.
    harness.backend.runWorker();
    const auto refresh = model->refreshStatus();
    spinUntil([&] { return refresh.isFinished(); });
    bool ok = renderScreens(harness, folder, QStringLiteral("-signed-in"));
    ok = renderSmallest(harness, folder, QStringLiteral("-signed-in")) && ok;

    auto* content = harness.window()->findChild<ContentView*>();
    content->setSelectedDestination(DesktopDestination::sync);
    model->chooseRootFolder();
    // If the alert never appears within 5 seconds, the scene is silently left out without marking
    // a failure.
    if (spinUntil([&] { return content->folderReplacementAlert() != nullptr; }, 5000)) {
        ok = save(content->folderReplacementAlert(), folder, QStringLiteral("window-replace-question")) && ok;
        // Dismissing the alert keeps the root folder unchanged and leaves no dialog open while the
        // harness is torn down.
        content->folderReplacementAlert()->reject();
    }
    return ok;
}

// Signed in with the longest common texts, on every screen, at the smallest
// window and at the default size, then at the smallest with the divider
// dragged as far right as it goes.
bool renderLongTexts(const QDir& folder) {
    WindowHarness harness;
    harness.open();
    // Without the long-text state there is nothing meaningful to capture, so the whole group fails
    // at once.
    if (!harness.signInWithLongTexts()) {
        std::printf("FAILED to reach the long-text state\n");
        return false;
    }
    auto* content = harness.window()->findChild<ContentView*>();
    bool ok = true;
    const QList<std::pair<QSize, QString>> sizes{{QSize(1120, 760), QStringLiteral("1120")},
                                                 {QSize(1280, 860), QStringLiteral("1280")}};
    for (const auto& [size, sizeName] : sizes) {
        for (DesktopDestination destination : desktop_destination::allCases) {
            content->setSelectedDestination(destination);
            harness.window()->resize(size);
            const QString name =
                QStringLiteral("window-") + desktop_destination::rawValue(destination) + "-long-" + sizeName;
            ok = save(harness.window(), folder, name) && ok;
            // The width of the current size is kept and only the height grows, so the full capture
            // matches that size's layout.
            harness.window()->resize(size.width(), 3200);
            settle(250);
            QWidget* screen = content->scaffold()->content();
            const int bottom = screen->mapTo(harness.window(), QPoint(0, screen->height())).y() + 28;
            ok = save(harness.window(), folder, name + QStringLiteral("-full"), std::max(size.height(), bottom)) && ok;
        }
    }
    // The harness is destroyed at the end of this function, so the size and divider are not
    // restored here.
    harness.window()->resize(1120, 760);
    settle(100);
    harness.dragDividerTo(1120);
    for (DesktopDestination destination : desktop_destination::allCases) {
        content->setSelectedDestination(destination);
        ok = save(harness.window(), folder,
                  QStringLiteral("window-") + desktop_destination::rawValue(destination) + "-long-wide-sidebar") &&
             ok;
    }
    return ok;
}

bool renderFailure(const QDir& folder) {
    WindowHarness harness;
    // A 4096-byte run of x is not a SQLite database, so opening the state fails and the window
    // shows the initialization failure.
    harness.state.write("state.sqlite3", std::string(4096, 'x'));
    harness.open();
    bool ok = save(harness.window(), folder, QStringLiteral("window-failure"));
    harness.window()->resize(640, 320);
    ok = save(harness.window(), folder, QStringLiteral("window-failure-smallest")) && ok;

    // A configuration that can never work, with a long value to name.
    WindowHarness unusable;
    // Set just before open and cleared right after, so no later harness sees this value.
    qputenv("SUPABASE_URL", "supabase.internal.example-company-with-a-rather-long-name.corp:54321/"
                            "projects/documents-and-records/shared-team-folders/production/"
                            "europe-west-archive-2026/legal-department/contracts-and-agreements");
    unusable.open();
    qunsetenv("SUPABASE_URL");
    unusable.window()->resize(1280, 860);
    ok = save(unusable.window(), folder, QStringLiteral("window-failure-configuration")) && ok;
    unusable.window()->resize(1120, 760);
    ok = save(unusable.window(), folder, QStringLiteral("window-failure-configuration-smallest")) && ok;
    return ok;
}

} // namespace

namespace tarnwell::render {

// Each group runs even after an earlier one fails, because the call comes before the && ok.
// Returns 0 only when every selected scene was saved, and 1 otherwise.
int renderWindowScenes(const QDir& output, const QStringList& only) {
    wanted = only;
    TarnwellNativeApp::configureApplication();
    bool ok = renderSignedOut(output);
    ok = renderSignedIn(output) && ok;
    ok = renderLongTexts(output) && ok;
    ok = renderFailure(output) && ok;
    return ok ? 0 : 1;
}

} // namespace tarnwell::render
