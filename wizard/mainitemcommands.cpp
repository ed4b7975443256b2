// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the commands on found items (save, open, reports, search, skip,
// parent folder, wipe, the raw EFS export and import).
#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QMimeType>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeView>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unordered_set>

#include "browsers/propertieswindow.h"
#include "browsers/tablebrowser.h"
#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "browsers/viewerwindow.h"
#include "core/config.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/streams.h"
#include "core/textreader.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recoveryutils.h"
#include "engine/savingpath.h"
#include "engine/volumeitemstream.h"
#include "engine/volumes.h"
#include "ntfs/ntfsvolume.h"
#include "tools/reportwindow.h"
#include "tools/wipereportwindow.h"
#include "wizard/efsitems.h"
#include "wizard/folderpath.h"
#include "wizard/mainwindow.h"
#include "wizard/resulttreemodel.h"
#include "wizard/scanreportstream.h"
#include "wizard/shell.h"

namespace vestrel {

namespace {

// Whether the desktop's opener would run a file of this type (a program, a
// script, a launcher, or one that an emulator runs) rather than show it.
bool RunsAsProgram(const QMimeType& type)
{
    // inherits matches the type itself and the types derived from it, so a script type that
    // descends from application/x-executable is caught without being listed.
    for (const char* program :
         {"application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
          "application/x-desktop", "application/x-shellscript", "application/x-ms-dos-executable",
          "application/x-msdownload", "application/vnd.microsoft.portable-executable", "application/x-msi",
          "application/x-ms-shortcut", "application/vnd.appimage", "application/x-iso9660-appimage",
          "application/java-archive", "application/x-java-jnlp-file", "application/x-bat",
          "application/x-python-bytecode", "application/vnd.flatpak.ref", "application/x-deb", "application/x-rpm"})
        if (type.inherits(QString::fromLatin1(program))) return true;
    return false;
}

bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

// Gives an empty string both without a configuration and, through the default passed on, for a key
// that is not set.
std::string ConfigText(std::string_view section, std::string_view key)
{
    return globalConfig ? globalConfig->GetValue(section, key, "") : std::string();
}

std::string UpperAscii(std::string text)
{
    // The cast keeps bytes above 127 from reaching toupper as negative numbers, for which its
    // behaviour is undefined.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The NTFS bit of an encrypted file.
constexpr uint32_t FileAttributeEncrypted = 0x4000;
// ActionExportEFSExecute appends this suffix and ActionImportEFSExecute cuts it off again, so both
// depend on the same text.
constexpr const char* EfsSuffix = ".$efs";

}  // namespace

TNTFSVolumeItem* EncryptedNtfsItem(TVolumeItem* item)
{
    // The cast gives null for a null item as well as for an item of another file system, so
    // callers may pass CurrentItem unchecked.
    auto* ntfs = dynamic_cast<TNTFSVolumeItem*>(item);
    return ntfs && (ntfs->getFileAttributeFlags() & FileAttributeEncrypted) != 0 ? ntfs : nullptr;
}

bool IsEfsBackupName(const std::string& name)
{
    const size_t n = std::char_traits<char>::length(EfsSuffix);
    // The name must be longer than the suffix, so that something remains once it is cut off.
    // "a.txt.$EFS" has 10 characters and its last 5 match in any case; ".$efs" alone is refused.
    return name.size() > n && UpperAscii(name.substr(name.size() - n)) == UpperAscii(EfsSuffix);
}

// Null puts the form's own shell back. Only the pointer is kept, so a shell passed in has to
// outlive its use here.
void TForm1::setShell(IShell* shell) { Shell = shell ? shell : OwnShell.get(); }

bool TForm1::chooseSaveFolder(const TVolumeItemList& items)
{
    // Asks for the destination and leaves it in Recovery->SavePath. False means the user
    // cancelled, and then neither the path nor an item's name has changed.
    std::string start;
    std::error_code error;
    if (!Recovery->SavePath.empty() && std::filesystem::is_directory(Recovery->SavePath, error))
        start = Recovery->SavePath;
    // The volume picked on the destination page takes precedence over the last save path as the
    // place where the dialog opens.
    if (SaveVolume) start = SaveVolume->getMountPoint();
    // One file is offered under its name, and the name typed renames it;
    // a folder, or several items, go into the folder chosen under their own
    // names.
    TVolumeItem* single = items.Count() == 1 && !items.Get(0)->isContainer() ? items.Get(0) : nullptr;
    for (;;) {
        std::optional<std::string> chosen;
        if (single) {
            chosen = Prompt->chooseSaveFile(Translate("other_choosedestfile"), start, single->name, "");
        } else if ((chosen = Prompt->chooseFolder(Translate("other_choosedestfolder"), start))) {
            // The folder itself, with no name part below it.
            chosen = WithDelimiter(*chosen);
        }
        // The only way out without a folder; a refused choice goes round the loop again.
        if (!chosen) return false;
        const std::filesystem::path path(*chosen);
        // The delimiter added above makes this work for both dialogs: the parent of
        // "/mnt/usb/out/" is "/mnt/usb/out", the same as for "/mnt/usb/out/a.jpg".
        const std::string folder = WithoutDelimiter(path.parent_path().string());
        // A single file's own name may be the image file being read.
        if (!Recovery->isSavingPathSafe(single ? path.string() : folder)) {
            showInformation("other_cannotsavetovolume");
            continue;
        }
        // The save makes the name typed one valid component.
        const std::string name = path.filename().string();
        // The typed name travels in the item itself, since SavePath holds only the folder. With a
        // folder chosen the file name part is empty.
        if (single && !name.empty()) single->name = name;
        Recovery->SavePath = folder;
        return true;
    }
}

void TForm1::GetCheckedItemList(TVolumeItemList& list)
{
    // Walks the results from the root with a stack of its own instead of recursion, so deep folder
    // trees do not use up the call stack.
    TVolumeItem* root = Recovery->getRootItem();
    if (!root) return;
    // A checked item goes whole, with everything below it; a mixed or an
    // unchecked folder may hold checked items further down. The top of the
    // results is no folder of any volume: ticked, it stands for what it
    // holds, each of them whole. The search results name items that are
    // found elsewhere too: each goes once.
    const bool all = root->isChecked() && !root->isCheckedMixed();
    // The root is entered at once, so a link back to it is not followed.
    std::unordered_set<TVolumeItem*> seen{root};
    std::vector<std::pair<TVolumeItem*, int32_t>> pending{{root, 0}};
    while (!pending.empty()) {
        // Copied, not referenced: pop_back and the later emplace_back would leave a reference into
        // the vector dangling.
        const auto [folder, depth] = pending.back();
        pending.pop_back();
        const uint32_t count = folder->getChildCount(true);
        for (uint32_t i = 0; i < count; ++i) {
            TVolumeItem* child = folder->getChild(i, true);
            // An item met before is skipped, which also ends the walk if folders refer to each
            // other in a circle.
            if (!child || !seen.insert(child).second) continue;
            // A wholly checked child is taken and not opened. Of the rest, folders go on the stack
            // until walkMaxDepth; a folder at that depth is still read, but the folders in it are
            // not.
            if (all || (child->isChecked() && !child->isCheckedMixed()))
                list.PushBack(child);
            else if (child->isContainer() && depth < TVolumeItem::walkMaxDepth)
                pending.emplace_back(child, depth + 1);
        }
    }
    // The search results can contribute a file whose own folder is also on the list, and the file
    // would then be handled twice.
    list.dropItemsBelowOtherItems();
    LogFmt(TLogLevel::Info, "TForm1.GetCheckedItemList: items checked: %d", list.Count());
}

void TForm1::ActionSaveExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionSaveExecute");
    // The checked items when there are any, else the selection.
    TVolumeItemList list(16);
    // Leaves the list empty when nothing is ticked, which is what sends the next line to the
    // selection.
    if (UseCheckBoxes) GetCheckedItemList(list);
    if (list.Count() == 0) GetSelectionItemList(list);
    if (list.Count() == 0) return;
    // With the dialog disabled the files go to the SavePath already set, for instance by the
    // destination page.
    if (!ConfigBool("save", "disableSaveDialog", false) && !chooseSaveFolder(list)) return;
    // Reached with an empty path when the dialog is disabled and no destination was set before.
    if (Recovery->SavePath.empty()) return;
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardBlank);
    Recovery->setOption(ConfigBool("save", "checkDiskFullOnSave", false), opt::checkDiskFullOnSave);
    // Set on each save, because ActionOpenItemExecute turns this option on for its temporary copy
    // and an ordinary save must not inherit it.
    Recovery->setOption(false, opt::silentOverwrite);
    Recovery->setOption(ConfigBool("save", "useOverallSize", true), opt::useOverallSize);
    // The list lives in this method and is captured by reference, so runLongCommand must not
    // return while the worker still uses it.
    runLongCommand("tb_save", "other_savingfiles", [&] { return Recovery->startSave(list); });
}

void TForm1::ActionSaveOpenFPExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionSaveOpenFPExecute");
    if (!CurrentItem) return;
    // ActionSaveExecute takes no argument for this, so the flag is raised around the call. It is
    // lowered on both ways out, or later saves would be quiet too.
    QuietSave = true;
    try {
        ActionSaveExecute();
    } catch (...) {
        QuietSave = false;
        throw;
    }
    QuietSave = false;
    ActionOpenSavePathExecute();
}

void TForm1::ActionOpenSavePathExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionOpenSavePathExecute");
    // FSaveParams may be null and the name may be empty; in both cases there is nothing to show
    // and the command does nothing.
    const std::string last = Recovery->FSaveParams ? Recovery->FSaveParams->currentItemName : std::string();
    if (!last.empty()) Shell->showInFolder(last);
}

void TForm1::ActionOpenItemExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionOpenItemExecute");
    if (!TreeModel || !TableModel || !CurrentItem) return;
    TVolumeItem* item = CurrentItem;
    // A folder is not saved or opened outside the program. With the focus in the tree its node is
    // expanded by one level; from elsewhere the tree moves to that folder.
    if (item->isContainer()) {
        if (FolderTree->hasFocus()) {
            expandNode(FolderTree->currentIndex(), 1);
        } else if (const QModelIndex node = folderNode(item); node.isValid()) {
            FolderTree->setCurrentIndex(node);
            FolderTree->scrollTo(node);
        }
        return;
    }
    // The file goes into a folder of its own below the temporary folder, so
    // that nobody else's file of that name is opened or replaced; the name
    // is one valid component.
    if (Recovery->TempPath.empty() || !Recovery->isSavingPathSafe(Recovery->TempPath)) {
        showInformation("other_cannotsavetovolume");
        return;
    }
    if (!OpenWithoutQuestion) {
        const TPromptButton answer =
            Prompt->ask(TPromptKind::Confirmation, Translate("other_question"),
                        TranslateFmt("other_confirmopenfile", ShortenPath(Recovery->TempPath, 32)),
                        {TPromptButton::Yes, TPromptButton::No, TPromptButton::YesToAll});
        // A dismissed question counts as a no, since only the two yes answers go on. Yes to all is
        // remembered in OpenWithoutQuestion and skips the question from then on.
        if (answer != TPromptButton::Yes && answer != TPromptButton::YesToAll) return;
        if (answer == TPromptButton::YesToAll) OpenWithoutQuestion = true;
    }
    // The temporary folder has to exist before a private subfolder can be made in it.
    ForceDirectoriesUNC(WithoutDelimiter(Recovery->TempPath));
    const std::string folder = MakePrivateSubfolder(Recovery->TempPath, "open");
    if (folder.empty()) {
        LogFmt(TLogLevel::Error, "TForm1.ActionOpenItemExecute: no private folder below %s", Recovery->TempPath);
        return;
    }
    // Must come out as the same name the save gives the file, or the check for tempFile further
    // down reports it as not saved.
    const std::string tempFile = WithDelimiter(folder) + MakeValidFileName(item->name);
    LogFmt(TLogLevel::Info, "TForm1.ActionOpenItemExecute: tempFile=%s", tempFile);
    TVolumeItemList list(16);
    list.PushBack(item);
    Recovery->setOption(ConfigBool("save", "useOverallSize", true), opt::useOverallSize);
    // Kept so that the user's own destination comes back after the temporary one has been used.
    const std::string savePath = Recovery->SavePath;
    QuietSave = true;
    Recovery->setOption(true, opt::silentOverwrite);
    Recovery->SavePath = folder;
    // Undoes the three changes made for this save. It is called on both the normal and the failing
    // way out; without it the next save would go into the temporary folder and overwrite silently.
    const auto restore = [&] {
        Recovery->SavePath = savePath;
        Recovery->setOption(false, opt::silentOverwrite);
        QuietSave = false;
    };
    try {
        runLongCommand("tb_save", "other_savingfiles", [&] { return Recovery->startSave(list); });
    } catch (...) {
        restore();
        throw;
    }
    restore();
    std::error_code error;
    // The command can end without an exception and still leave no file, so the result on disk
    // decides.
    if (!std::filesystem::is_regular_file(tempFile, error)) {
        Prompt->ask(TPromptKind::Error, Translate("gui_Error"), TranslateFmt("other_opennotsaved", item->name),
                    {TPromptButton::OK});
        return;
    }
    // Whatever the volume recorded, the copy is only read.
    ::chmod(tempFile.c_str(), S_IRUSR | S_IWUSR);
    // The type the scan found, else the one the copy's name and bytes give.
    const QMimeDatabase mimes;
    const QMimeType type = !item->mimeType.empty() ? mimes.mimeTypeForName(QString::fromStdString(item->mimeType))
                                                   : mimes.mimeTypeForFile(QString::fromStdString(tempFile));
    // Both types are tested because they can differ: an item the scan took for an image may have a
    // copy whose name or bytes say program, and one match is enough to refuse it.
    if (RunsAsProgram(type) || RunsAsProgram(mimes.mimeTypeForFile(QString::fromStdString(tempFile)))) {
        LogFmt(TLogLevel::Warning, "TForm1.ActionOpenItemExecute: %s is a program (%s); it is not opened", tempFile,
               type.name().toStdString());
        Prompt->ask(TPromptKind::Warning, Translate("gui_Warning"), TranslateFmt("other_openprogram", item->name),
                    {TPromptButton::OK});
        return;
    }
    const std::string mime = type.name().toStdString();
    // The type's main group picks the viewer: "video/mp4" goes to playMedia, "image/png" to
    // showImage, and "application/pdf" to openFile.
    if (mime.starts_with("audio/") || mime.starts_with("video/"))
        Shell->playMedia(tempFile);
    else if (mime.starts_with("image/"))
        Shell->showImage(tempFile);
    else
        Shell->openFile(tempFile);
}

void TForm1::ActionSaveFolderReportExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionSaveFolderReportExecute");
    const std::optional<std::string> chosen =
        Prompt->chooseSaveFile(Translate("report_choosename"), "", "report.html", ".html");
    if (!chosen) return;
    // The report is a file the program writes: never onto the disk it reads,
    // nor over the image file it reads.
    if (!Recovery->isSavingPathSafe(*chosen)) {
        showInformation("other_cannotsavetovolume");
        return;
    }
    // Opened only after the check above, because fmCreate already writes to the destination.
    TTextReaderWriter writer(*chosen, fmCreate);
    if (writer.CreationError()) {
        LogFmt(TLogLevel::Error, "TTextReaderWriter.CreationError, filename=%s", *chosen);
        return;
    }
    // Names the report only while CreateFolderReport runs and is emptied straight after it.
    WrittenReportFile = *chosen;
    CreateFolderReport(&writer, true);
    WrittenReportFile.clear();
    writer.Flush();
}

void TForm1::CreateFolderReport(TTextReaderWriter* writer, bool html)
{
    // Shared by the HTML report file and the text listing in the log. The caller owns the writer
    // and flushes it after the return.
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardBlank);
    LogFmt(TLogLevel::Info, "TForm1.CreateFolderReport: htmlOrText=%d", html ? 1 : 0);
    TVolumeItemList list(16);
    // The folder report covers the whole folder shown; the scan report's listing, the selection.
    if (TVolumeItem* folder = html ? selectedFolder() : nullptr)
        list.PushBack(folder);
    else
        GetSelectionItemList(list);
    // With neither a folder nor a selection nothing is written, and the caller just flushes its
    // writer.
    if (list.Count() == 0) return;
    Recovery->setOption(ConfigBool("save", "useOverallSize", true), opt::useOverallSize);
    // The header goes as text; the report escapes it and turns its CR LF
    // into line breaks of the page.
    const std::string header =
        TranslateFmt("report_on_date", QDateTime::currentDateTime().toString().toStdString()) + "\r\n" +
        windowTitle().toStdString();
    const std::string footer = CopyrightText();
    // The list, header and footer are locals captured by reference, so they must stay alive until
    // the worker is done, as in ActionSaveExecute.
    runLongCommand("tb_save", "other_addingtoreport",
                   [&] { return Recovery->startCreateFolderReport(list, writer, header, footer, html); });
}

void TForm1::ActionAddToScanReportExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionAddToScanReportExecute");
    // The cast gives null when there is no sink of that class, and a missing logger is treated the
    // same way.
    auto* sink = globalLogger ? dynamic_cast<TTextFileLogSink*>(globalLogger->GetSinkByClassName("TTextFileLogSink"))
                              : nullptr;
    if (!sink) return;
    if (!sink->Writer() || sink->Writer()->CreationError()) {
        Log(TLogLevel::Error, "logger.TextReaderWriter.CreationError!");
        return;
    }
    // Through the sink, whole lines under its lock: the log's own lines
    // from other threads go on meanwhile.
    TTextReaderWriter writer(new TScanReportStream(*sink), true);
    // The false selects plain text and, with it, the selected items rather than the folder shown.
    CreateFolderReport(&writer, false);
    // Pushes the text still in the writer's buffer through to the log before the writer goes.
    writer.Flush();
}

void TForm1::ActionViewScanReportExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionViewScanReport");
    if (!globalLogger) return;
    // Written out first, so that the report window finds the latest log lines in the file it
    // opens.
    globalLogger->FlushFileSinks();
    auto* sink = dynamic_cast<TTextFileLogSink*>(globalLogger->GetSinkByClassName("TTextFileLogSink"));
    if (!sink) {
        // Started with -nologfile: say so rather than do nothing.
        showInformation("other_nologfile");
        return;
    }
    ensureItemWindows();
    FormReport->setEngine(Recovery.get());
    FormReport->ShowReport(sink->FileName());
}

// Creates the windows on first use and keeps them, so commands call this before they touch one of
// them. The form is their parent and deletes them with itself.
void TForm1::ensureItemWindows()
{
    if (!FormProperties) FormProperties = new TFormProperties(this);
    if (!ViewerForm) ViewerForm = new TViewerForm(this);
    if (!FormReport) FormReport = new TFormReport(this);
    if (!FormWipeReport) FormWipeReport = new TFormWipeReport(this);
}

void TForm1::dropItemWindows()
{
    // Unlike ensureItemWindows this creates nothing: a window that was not opened yet holds no
    // item. Existing windows stay and only let go of their item or stream.
    if (FormProperties) FormProperties->dropItem();
    if (ViewerForm) ViewerForm->dropStream();
}

void TForm1::ActionViewExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionViewExecute");
    if (!CurrentItem) return;
    ensureItemWindows();
    // The new stream is not deleted here; OwnsStream passes that duty to the viewer.
    ViewerForm->setStream(new TVolumeItemStream(CurrentItem));
    ViewerForm->OwnsStream = 1;
    ViewerForm->show();
    ViewerForm->raise();
}

void TForm1::ActionPropertiesExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionPropertiesExecute");
    if (!CurrentItem) return;
    ensureItemWindows();
    // Centred over the main window only when hidden, so an open window stays where the user put
    // it. For a main window at (100, 100) of 800 by 600 the centre is (499, 399); less (199, 149)
    // for a 400 by 300 window, that gives (300, 250).
    if (!FormProperties->isVisible()) FormProperties->move(geometry().center() - FormProperties->rect().center());
    FormProperties->SetItem(CurrentItem);
}

void TForm1::ActionSearchExecute()
{
    const std::string text = EditSearch->text().toStdString();
    LogFmt(TLogLevel::Info, "TForm1.ActionSearchExecute (%s)", text);
    // Return can start the search while the typing delay still runs; without the stop the same
    // search would start a second time.
    if (TimerSearchKeyword) TimerSearchKeyword->stop();
    // Counted in QString characters, not in UTF-8 bytes: two umlauts take 4 bytes but count as 2
    // and are too short.
    if (QString::fromStdString(text).size() < 3) {
        Log(TLogLevel::Warning, "keyword too short");
        return;
    }
    Recovery->setOption(action("ActionFuzzySearch")->isChecked(), opt::fuzzySearch);
    runLongCommand("tb_search", "other_searchingitems", [&] { return Recovery->startSearchItems(text); });
}

void TForm1::ActionSelectAllExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionSelectAllExecute");
    // The command works on the file table only, so it does nothing while another tab is in front.
    if (PageControlRecover->currentWidget() != TabSheetTable || !TableModel) return;
    NewFileListGrid->selectAll(true, true);
    SelectedCount = NewFileListGrid->getSelectedCount();
    const int32_t first = NewFileListGrid->getFirstSelected();
    // The first selected row becomes the current item; an empty table gives none.
    // UpdateActionStatus comes last because the count and the current item must be up to date for
    // it.
    setCurrItem(first >= 0 ? tableItem(first) : nullptr);
    UpdateActionStatus();
}

void TForm1::ActionParentFolderExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionParentFolderExecute");
    const QModelIndex parent = FolderTree->currentIndex().parent();
    // A top-level node has no valid parent, and neither has the invalid index of a tree without a
    // current node.
    if (!parent.isValid()) return;
    FolderTree->scrollTo(parent, QAbstractItemView::PositionAtCenter);
    FolderTree->setCurrentIndex(parent);
}

void TForm1::ActionSkipItemExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionSkipItemExecute");
    TVolumeItemList list(16);
    GetSelectionItemList(list);
    for (uint32_t i = 0; i < list.Count(); ++i) {
        TVolumeItem* item = list.Get(i);
        // Each item is flipped by itself, so in a mixed selection the skipped items are included
        // again and the others become skipped.
        item->setFlag(TVolumeItem::SKIPFOREACH, !item->hasFlag(TVolumeItem::SKIPFOREACH));
    }
    // The flag is set on the items directly, without a model signal, so both views are told to
    // repaint.
    FolderTree->viewport()->update();
    NewFileListGrid->viewport()->update();
}

void TForm1::ActionWipeItemExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionWipeItemExecute");
    TVolumeItemList list(16);
    GetSelectionItemList(list);
    if (list.Count() == 0) return;
    TVolumeItem* root = list.getFSRootItem();
    TPromptButton answer = TPromptButton::None;
    // Only a deleted or lost root leads to the drive check and the stronger warning; other items,
    // also those without a root, get the plain confirmation.
    if (root && (root->isDeleted() || root->isLost())) {
        // The items lie in a volume the scan rebuilt: wiping writes disk
        // areas directly, never on the drive the program runs from.
        TVolume* volume = root->volume;
        TDisk* disk = volume ? volume->disk : nullptr;
        const std::string name = volume ? volume->name : std::string();
        std::string reason;
        // A disk without a mount point skips the path test, since no program folder can be reached
        // through it.
        if (disk && !disk->getMountPoint().empty() && PathLiesOnDisk(GetExeDir(), disk, reason)) {
            Prompt->ask(TPromptKind::Warning, Translate("gui_Warning"),
                        Translate("other_wipedeletedLostwarningProgramVol"), {TPromptButton::OK});
            return;
        }
        answer = Prompt->ask(TPromptKind::Warning, Translate("gui_Warning"),
                             TranslateFmt("other_wipedeletedLostwarning", name), {TPromptButton::Yes, TPromptButton::No});
    } else {
        answer = Prompt->ask(TPromptKind::Warning, Translate("gui_Warning"), Translate("other_wipeconfirmation"),
                             {TPromptButton::Yes, TPromptButton::No});
    }
    // None, a dismissed question and No all end here, before anything has been changed.
    if (answer != TPromptButton::Yes) return;
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardBlank);
    // Needed before the wipe: once a listed folder has been wiped its children are freed, and a
    // child listed beside it would be a dangling pointer.
    list.dropItemsBelowOtherItems();
    // The worker frees the wiped children of a listed folder and empties the
    // search results: a table over either must not read them meanwhile.
    if (TableModel && TableModel->folder) {
        uint32_t at = 0;
        // Only the answer of IndexOf matters here, not the position it puts in at. A table over
        // some other folder stays in place.
        if (TableModel->folder == Recovery->FSearchResultsFolder || list.IndexOf(TableModel->folder, at))
            setTableModel(nullptr);
    }
    runWipeCommand("other_wipingfiles", [&] { return Recovery->startWipe(list); });
    // The wipe's own list: the table it was read from may have let go of
    // its folder for the wipe.
    ReInitAndUpdateSelectedItems(list);
}

void TForm1::runWipeCommand(const std::string& titleKey, const std::function<TRecoveryThread*()>& start)
{
    // A reference to the engine's own parameters, so what is set here is what the worker started
    // below finds.
    TWipeParams& wipe = *Recovery->FWipeParams;
    const std::string company = ConfigText("about", "company");
    wipe.reportHeader = company + ", " + Translate("wipe_reportheader");
    wipe.reportFooter = CopyrightText();
    // The report is this command's; the engine lets go of it at the end,
    // also when the wipe failed.
    TMemoryStream report;
    // Points at a local object, so it has to be cleared on both ways out; left in place it would
    // outlive the stream.
    wipe.reportStream = &report;
    try {
        runLongCommand("tb_wipe", titleKey, start);
    } catch (...) {
        wipe.reportStream = nullptr;
        throw;
    }
    wipe.reportStream = nullptr;
    LogFmt(TLogLevel::Info, "TForm1.runWipeCommand: finished. CreateReport=%d, report bytes=%d",
           wipe.createWipeReport ? 1 : 0, report.GetSize());
    // An empty report opens no window, even when reports are switched on.
    if (wipe.createWipeReport && report.GetSize() > 0) {
        ensureItemWindows();
        // The stream is a local of this method, so the window may use it only until this call
        // returns.
        FormWipeReport->ShowModalReport(&report, wipe.reportTimeStamp);
    }
}

int32_t TForm1::inPlaceEditRow() const
{
    // The editor is offered only while the table is in front and has the focus; 0 means there is
    // no row to edit.
    if (!TreeModel || !TableModel || !CurrentItem || PageControlRecover->currentWidget() != TabSheetTable ||
        !NewFileListGrid->hasFocus())
        return 0;
    // The editor stands over the current item's own row, the first selected.
    const int32_t first = NewFileListGrid->getFirstSelected();
    // Rows count from 1 here so that 0 can mean none: the topmost row, index 0, gives 1. If the
    // first selected row is not the current item the answer is 0 as well.
    return first >= 0 && tableItem(first) == CurrentItem ? first + 1 : 0;
}

void TForm1::ActionRenameItemExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionRenameItemExecute");
    // Only opens the editor over the name cell; the item is not changed in this method.
    if (const int32_t row = inPlaceEditRow(); row > 0)
        NewFileListGrid->showCellEditor(row, TVolumeTableModel::colName, QString::fromStdString(CurrentItem->name));
}

void TForm1::ActionResizeItemExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionResizeItemExecute");
    // The size is offered as a plain number of digits, not in the shortened form used for display.
    if (const int32_t row = inPlaceEditRow(); row > 0)
        NewFileListGrid->showCellEditor(row, TVolumeTableModel::colSize, QString::number(CurrentItem->getSize()));
}

void TForm1::ActionExportEFSExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionExportEFSExecute");
    TNTFSVolumeItem* item = EncryptedNtfsItem(CurrentItem);
    if (!item) return;
    const std::string source = item->getFullPath();
    // The backup is placed beside its source: "/mnt/c/a.txt" is exported to "/mnt/c/a.txt.$efs".
    const int64_t written = ExportEFSToRaw(source, source + EfsSuffix);
    Prompt->ask(TPromptKind::Information, Translate("gui_Information"),
                written != 0 ? Translate("efsexport_good") : TranslateFmt("efsexport_fail", written),
                {TPromptButton::OK});
}

void TForm1::ActionImportEFSExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionImportEFSExecute");
    // The name test also guards the cut below, which needs at least as many characters as the
    // suffix has.
    if (!CurrentItem || !IsEfsBackupName(CurrentItem->name)) return;
    const std::string source = CurrentItem->getFullPath();
    // The reverse of the export's naming: "/mnt/c/a.txt.$efs" is imported as "/mnt/c/a.txt".
    const std::string target = source.substr(0, source.size() - std::char_traits<char>::length(EfsSuffix));
    const int64_t written = ImportRawToEFS(source, target);
    Prompt->ask(TPromptKind::Information, Translate("gui_Information"),
                written != 0 ? Translate("efsimport_good") : TranslateFmt("efsimport_fail", written),
                {TPromptButton::OK});
}

void TForm1::connectItemCommands()
{
    // The texts are the names of the actions and have to match them exactly, as the lookups with
    // action() do.
    connectCommands({
        {"ActionSave", &TForm1::ActionSaveExecute},
        {"ActionSaveOpenFP", &TForm1::ActionSaveOpenFPExecute},
        {"ActionOpenSavePath", &TForm1::ActionOpenSavePathExecute},
        {"ActionOpenItem", &TForm1::ActionOpenItemExecute},
        {"ActionSaveFolderReport", &TForm1::ActionSaveFolderReportExecute},
        {"ActionAddToScanReport", &TForm1::ActionAddToScanReportExecute},
        {"ActionViewScanReport", &TForm1::ActionViewScanReportExecute},
        {"ActionSearch", &TForm1::ActionSearchExecute},
        {"ActionSelectAll", &TForm1::ActionSelectAllExecute},
        {"ActionParentFolder", &TForm1::ActionParentFolderExecute},
        {"ActionSkipItem", &TForm1::ActionSkipItemExecute},
        {"ActionWipeItem", &TForm1::ActionWipeItemExecute},
        {"ActionRenameItem", &TForm1::ActionRenameItemExecute},
        {"ActionResizeItem", &TForm1::ActionResizeItemExecute},
        {"ActionExportEFS", &TForm1::ActionExportEFSExecute},
        {"ActionImportEFS", &TForm1::ActionImportEFSExecute},
        {"ActionView", &TForm1::ActionViewExecute},
        {"ActionProperties", &TForm1::ActionPropertiesExecute},
    });
    // The search starts a second after the last keystroke, or at Return.
    TimerSearchKeyword = new QTimer(this);
    // Fires once per pause in typing; otherwise the search would repeat every second.
    TimerSearchKeyword->setSingleShot(true);
    TimerSearchKeyword->setInterval(1000);
    // Goes through the action rather than the method, so a disabled search action also stops the
    // timer's search.
    connect(TimerSearchKeyword, &QTimer::timeout, action("ActionSearch"), &QAction::trigger);
    // textEdited reports typing only, not text set by the program. Starting a running timer begins
    // its second anew, so the wait counts from the last key.
    connect(EditSearch, &QLineEdit::textEdited, this, [this](const QString& text) {
        LogFmt(TLogLevel::Info, "TForm1.EditSearchChange keyword changed: %s", text.toStdString());
        TimerSearchKeyword->start();
    });
    connect(EditSearch, &QLineEdit::returnPressed, action("ActionSearch"), &QAction::trigger);
}

}  // namespace vestrel
