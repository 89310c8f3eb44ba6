// The whole window against the loopback backend: real model, real views,
// input through the widgets a user would touch.
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include "Screens/ContentView.hpp"
#include "Screens/DesktopInitializationFailureView.hpp"
#include "Screens/DesktopSidebarView.hpp"
#include "ViewKit/DesktopActivityConsoleCard.hpp"
#include "ViewKit/DesktopAuthCard.hpp"
#include "ViewKit/DesktopCallout.hpp"
#include "ViewKit/DesktopDetailScaffold.hpp"
#include "ViewKit/DesktopFailedUploadsCard.hpp"
#include "ViewKit/DesktopIndexingStatusCard.hpp"
#include "ViewKit/DesktopMetricCard.hpp"
#include "ViewKit/DesktopStatusChip.hpp"
#include "window/WindowHarness.hpp"

using namespace tarnwell;
using namespace tarnwell::testing;

namespace {

// Returns the first ContentView among the window's descendants, or null when the window holds the
// initialization failure screen instead, which the failure tests rely on.
ContentView* contentOf(QWidget* window) { return window->findChild<ContentView*>(); }


// ASSERT_NE in a void helper returns from this helper only, so a missing button skips the click
// while the calling test keeps going and the later checks report the consequence. The click lands
// at the button's centre so it falls inside the widget.
void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
}

// Clicks the sidebar row for the destination, waits until the scaffold reports that destination,
// then settles so the new screen's widgets exist before the caller searches for them.
void showScreen(ContentView* content, DesktopDestination destination) {
    click(content->sidebar()->row(destination));
    ASSERT_TRUE(spinUntil([&] { return content->scaffold()->destination() == destination; }));
    settle();
}

// Collects the column-0 text of every row in the activity console's list model; if no console card
// exists under root the list is simply empty.
QStringList consoleLines(QWidget* root) {
    QStringList lines;
    auto* console = root->findChild<DesktopActivityConsoleCard*>();
    if (!console) return lines;
    QAbstractItemModel* model = console->listView()->model();
    for (int row = 0; row < model->rowCount(); ++row) lines << model->index(row, 0).data().toString();
    return lines;
}

} // namespace

// Four files are seeded but the sync checks below expect three objects and "3 / 3", so one of the
// four is expected to be left out of indexing.
TEST(WindowEndToEnd, SignInSyncFailRetryReplaceAndSignOut) {
    WindowHarness harness;
    harness.documents.write("notes/plan.md", "# plan\n");
    harness.documents.write("report.txt", "quarterly figures\n");
    harness.documents.write("broken.csv", "a,b\n1,2\n");
    harness.documents.write("tool.exe", "MZ");
    harness.open();
    DesktopAppModel* model = harness.model();
    ASSERT_NE(model, nullptr);
    QWidget* window = harness.window();
    EXPECT_EQ(window->windowTitle(), "Tarnwell");
    EXPECT_EQ(window->size(), QSize(1280, 860));
    ContentView* content = contentOf(window);
    ASSERT_NE(content, nullptr);
    // Bootstrap must finish before the auth card is used; otherwise the sign-in inputs could
    // arrive before the model is ready.
    ASSERT_TRUE(spinUntil([&] { return model->didBootstrap(); }));

    // Sign in through the card on the overview.
    auto* card = window->findChild<DesktopAuthCard*>();
    ASSERT_NE(card, nullptr);
    QLineEdit* emailField = nullptr;
    QLineEdit* passwordField = nullptr;
    // Any line edit in password echo mode becomes the password field and every other one the email
    // field; with more than two edits the last one of each kind wins.
    for (QLineEdit* field : card->findChildren<QLineEdit*>()) {
        (field->echoMode() == QLineEdit::Password ? passwordField : emailField) = field;
    }
    ASSERT_TRUE(emailField && passwordField);
    QTest::keyClicks(emailField, WindowHarness::email);
    QTest::keyClicks(passwordField, WindowHarness::password);
    click(findButton(card, "Log in"));
    ASSERT_TRUE(spinUntil([&] { return model->currentUser().has_value(); }));
    settle();
    EXPECT_TRUE(findButton(content->scaffold(), "Sign out"));
    // Once a user is present the auth card is expected to be removed from the window entirely, not
    // just hidden.
    EXPECT_EQ(window->findChild<DesktopAuthCard*>(), nullptr);

    // Choose the folder and start syncing from the sync setup screen.
    showScreen(content, DesktopDestination::sync);
    // The stub chooser's next answer is set before "Add folder..." is clicked, so the folder
    // dialog returns the seeded documents directory without any user interaction.
    harness.chooser->next = QString::fromStdString(harness.documents.path().string());
    click(findButton(content, "Add folder..."));
    settle();
    ASSERT_EQ(model->folders().size(), 1);
    EXPECT_EQ(tileValue(content, "Selected folders"), "1 folder");
    click(findButton(content, "Ultra"));
    EXPECT_EQ(model->mode(), SyncMode::ultra);
    click(findButton(content, "Start sync"));
    // Starting a sync gets a much longer limit than the other waits, since it covers scanning and
    // uploading all seeded files.
    ASSERT_TRUE(spinUntil([&] { return model->isRunning(); }, 60000));
    settle();
    auto* status = content->findChild<DesktopCallout*>("syncStatusCallout");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), "Running");
    EXPECT_EQ(status->kind(), StatusPillKind::ok);
    EXPECT_EQ(tileValue(content, "Indexed so far"), "3 / 3");
    EXPECT_EQ(harness.backend.objectCount(), 3u);

    // The worker fails one of the three ingests; a refresh lists it.
    std::string failedKey;
    std::string failedPath;
    // Finds the storage key the backend gave broken.csv; if none is found the failure message
    // dumps the first file record so the key names can be inspected.
    for (const auto& file : harness.backend.files()) {
        if (file["path"] == "broken.csv") {
            failedKey = file["storage_key"];
            failedPath = file["path"];
        }
    }
    ASSERT_FALSE(failedKey.empty()) << harness.backend.files().front().dump();
    // The failure is registered before the worker runs, so exactly one of the three ingest jobs
    // fails while the worker still reports handling 3.
    harness.backend.failIngestForKey(failedKey, "Parser could not read the table");
    EXPECT_EQ(harness.backend.runWorker(), 3);
    showScreen(content, DesktopDestination::activity);
    // The failed upload only reaches the model after an explicit refresh from the activity screen.
    click(findButton(content->scaffold(), "Refresh"));
    ASSERT_TRUE(spinUntil([&] { return model->failedUploads().size() == 1; }));
    settle();
    const auto rows = content->findChildren<FailedUploadDetailRow*>();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(FailedUploadDetailRow::fileLine(rows.front()->item()), QString::fromStdString(failedPath));
    EXPECT_EQ(tileValue(content, "Retry queue"), "1 item(s)");
    const QStringList lines = consoleLines(content);
    EXPECT_TRUE(lines.contains("Scanned: 3")) << lines.join('\n').toStdString();
    // The console must carry at least one line beginning "Summary: " besides the scanned count.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith("Summary: "); }));

    click(findButton(content, "Retry failed uploads"));
    ASSERT_TRUE(spinUntil([&] { return model->retryStatus() == "Retried 1 upload(s)."; }));
    settle();
    EXPECT_EQ(tileDetail(content, "Retry queue"), "Retried 1 upload(s).");

    // Replacing the selection asks first; dismissing the question keeps it.
    showScreen(content, DesktopDestination::sync);
    // Kept so the selection after dismissing the alert can be compared with the one made earlier.
    const QStringList chosen = model->folders();
    click(findButton(content, "Use full disk"));
    ASSERT_TRUE(spinUntil([&] { return content->folderReplacementAlert() != nullptr; }));
    QMessageBox* alert = content->folderReplacementAlert();
    EXPECT_EQ(alert->text(), "Replace folder selection with full disk?");
    // Escape dismisses the question; the selection must stay unchanged and no confirmation may
    // remain pending.
    QTest::keyClick(alert, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return content->folderReplacementAlert() == nullptr; }));
    EXPECT_EQ(model->folders(), chosen);
    EXPECT_FALSE(model->pendingFolderSelectionConfirmation().has_value());

    click(findButton(content, "Use Home"));
    ASSERT_TRUE(spinUntil([&] { return content->folderReplacementAlert() != nullptr; }));
    alert = content->folderReplacementAlert();
    EXPECT_EQ(alert->text(), "Replace folder selection with Home?");
    // The alert's confirm button shares its label with the screen's button, so the search is
    // scoped to the alert to press the confirming one.
    click(findButton(alert, "Use Home"));
    ASSERT_TRUE(spinUntil([&] { return content->folderReplacementAlert() == nullptr; }));
    settle();
    EXPECT_EQ(model->folders(), QStringList{model->homeFolder()});
    // Confirming replaces the whole selection with the single home folder, and the tile detail
    // names it as Home with its path.
    EXPECT_EQ(tileDetail(content, "Selected folders"), "Home (all folders) - " + model->homeFolder());
    EXPECT_FALSE(model->pendingFolderSelectionConfirmation().has_value());

    // Signing out brings back the signed-out header and account card.
    click(findButton(content->scaffold(), "Sign out"));
    ASSERT_TRUE(spinUntil([&] { return !model->currentUser().has_value(); }));
    settle();
    EXPECT_EQ(findButton(content->scaffold(), "Sign out"), nullptr);
    EXPECT_EQ(findButton(content->scaffold(), "Refresh"), nullptr);
    // The signed-out header swaps Sign out and Refresh for Open dashboard.
    EXPECT_NE(findButton(content->scaffold(), "Open dashboard"), nullptr);
    EXPECT_TRUE(showsLabel(content->sidebar(), "Not signed in"));
    EXPECT_NE(window->findChild<DesktopAuthCard*>(), nullptr);
}

// A configuration that can never reach a backend shows the failure screen,
// naming the value, in place of a signed-out window or a wait without end.
TEST(WindowEndToEnd, AConfigurationThatCanNeverWorkShowsTheFailureScreen) {
    struct Setting {
        const char* name;
        const char* value;
    };
    // Each setting gets its own harness, so the two cases do not share window or state
    // directories.
    for (const Setting setting : {Setting{"SUPABASE_URL", "localhost:54321"}, Setting{"SUPABASE_BUCKET", ""}}) {
        SCOPED_TRACE(setting.name);
        WindowHarness harness;
        // The variable is set before open so initialization reads the bad value.
        qputenv(setting.name, setting.value);
        harness.open();
        qunsetenv("SUPABASE_BUCKET");
        EXPECT_EQ(harness.model(), nullptr);
        EXPECT_EQ(contentOf(harness.window()), nullptr);
        auto* failure = harness.window()->findChild<DesktopInitializationFailureView*>();
        ASSERT_NE(failure, nullptr);
        // The error must quote the value in curly quotes; for the empty bucket this is just the
        // two quote marks with nothing between.
        const QString named = QString::fromUtf8("\u201c") + setting.value + QString::fromUtf8("\u201d");
        EXPECT_TRUE(failure->errorText().contains(named)) << failure->errorText().toStdString();
        // The URL case must name the variable itself, while the bucket case only needs the word
        // "bucket".
        EXPECT_TRUE(failure->errorText().contains(setting.name == std::string("SUPABASE_URL") ? "SUPABASE_URL"
                                                                                              : "bucket"))
            << failure->errorText().toStdString();
        EXPECT_TRUE(showsLabel(failure, failure->errorText()));
        // A configuration failure must stop before the state database file is created.
        EXPECT_FALSE(std::filesystem::exists(harness.state.path() / "state.sqlite3"));
    }
}

TEST(WindowEndToEnd, UnreadableStateDatabaseShowsTheFailureScreen) {
    WindowHarness harness;
    // 4096 filler bytes followed by text give SQLite a file it rejects with "file is not a
    // database" rather than treating it as empty.
    harness.state.write("state.sqlite3", std::string(4096, 'x') + "this is not sqlite");
    harness.open();
    EXPECT_EQ(harness.model(), nullptr);
    QWidget* window = harness.window();
    EXPECT_EQ(contentOf(window), nullptr);
    auto* failure = window->findChild<DesktopInitializationFailureView*>();
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->errorText().contains("file is not a database")) << failure->errorText().toStdString();
    EXPECT_TRUE(showsLabel(failure, failure->errorText()));
    EXPECT_TRUE(showsLabel(failure, "Native app initialization failed."));
    // The failure view keeps a minimum size of at least 640 by 320 so the error text stays
    // readable.
    EXPECT_GE(failure->minimumWidth(), 640);
    EXPECT_GE(failure->minimumHeight(), 320);
}
