// SPDX-License-Identifier: GPL-3.0-or-later
// Makes the pictures that ship beside the program from an icon theme's PNG
// files, as the picture table names them: each the theme icon at its size,
// with a mark icon over its lower right corner where the table gives one.
// The theme's own picture of the size is taken where it has one, else the
// nearest larger one scaled down (a smaller one scaled up only when nothing
// larger exists), so no vector renderer is needed.
// Usage: picturemaker <table> <theme folder> <output folder>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QRegularExpression>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>

namespace {

struct TPictureLine {
    QString file;
    int edge = 0;
    QString icon;
    QString mark;
    int width = 0;
};

// The icon's PNG files of the theme by edge: "<theme>/<n>x<n>/<context>/<icon>.png".
class TThemeIcons {
public:
    explicit TThemeIcons(const QString& folder)
    {
        const QRegularExpression sizeFolder(QStringLiteral("^([0-9]+)x\\1$"));
        for (const QString& name : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QRegularExpressionMatch match = sizeFolder.match(name);
            if (!match.hasMatch()) continue;
            QDirIterator files(folder + "/" + name, {QStringLiteral("*.png")}, QDir::Files, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString path = files.next();
                // An icon in two contexts of one size: the first path by
                // name, whatever order the folders are read in.
                QString& slot = byIcon_[QFileInfo(path).completeBaseName()][match.captured(1).toInt()];
                if (slot.isEmpty() || path < slot) slot = path;
            }
        }
    }

    // The icon at edge x edge pixels; none when the theme lacks it.
    std::optional<QImage> picture(const QString& icon, int edge) const
    {
        const auto found = byIcon_.find(icon);
        if (found == byIcon_.end()) return std::nullopt;
        const std::map<int, QString>& sizes = found->second;
        auto chosen = sizes.lower_bound(edge);
        if (chosen == sizes.end()) chosen = std::prev(sizes.end());
        QImage image;
        if (!image.load(chosen->second, "PNG")) return std::nullopt;
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (image.width() != edge || image.height() != edge)
            image = image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return image;
    }

private:
    std::map<QString, std::map<int, QString>> byIcon_;
};

bool Fail(const QString& text)
{
    std::fprintf(stderr, "picturemaker: %s\n", qPrintable(text));
    return false;
}

std::optional<TPictureLine> ParseLine(const QString& line, int number, bool& ok)
{
    const QString text = line.section('#', 0, 0).trimmed();
    if (text.isEmpty()) return std::nullopt;
    const QStringList fields = text.split(QRegularExpression(QStringLiteral("\\s+")));
    TPictureLine picture;
    bool edgeOk = false;
    if (fields.size() >= 3) {
        picture.file = fields[0];
        picture.edge = fields[1].toInt(&edgeOk);
        picture.icon = fields[2];
    }
    for (qsizetype i = 3; i < fields.size() && edgeOk; ++i) {
        if (fields[i].startsWith(QStringLiteral("width=")))
            picture.width = fields[i].mid(6).toInt(&edgeOk);
        else if (picture.mark.isEmpty())
            picture.mark = fields[i];
        else
            edgeOk = false;
    }
    if (!edgeOk || picture.edge <= 0 || picture.edge > 1024 || picture.width < 0 || picture.width > 1024) {
        ok = Fail(QStringLiteral("line %1 is not <file> <edge> <icon> [<mark>] [width=<n>]: %2").arg(number).arg(line));
        return std::nullopt;
    }
    return picture;
}

QString FileName(const TPictureLine& line)
{
    return line.file.contains('.') ? line.file : line.file + QStringLiteral(".png");
}

bool Make(const TPictureLine& line, const TThemeIcons& theme, const QString& outputFolder)
{
    const std::optional<QImage> icon = theme.picture(line.icon, line.edge);
    if (!icon) return Fail(QStringLiteral("the theme has no icon \"%1\" for %2").arg(line.icon, line.file));
    const int width = std::max(line.width, line.edge);
    QImage picture(width, line.edge, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage((width - line.edge) / 2, 0, *icon);
    if (!line.mark.isEmpty()) {
        const int markEdge = (line.edge * 9 + 8) / 16;
        const std::optional<QImage> mark = theme.picture(line.mark, markEdge);
        if (!mark) return Fail(QStringLiteral("the theme has no icon \"%1\" for %2").arg(line.mark, line.file));
        painter.drawImage((width + line.edge) / 2 - markEdge, line.edge - markEdge, *mark);
    }
    painter.end();
    const QString name = FileName(line);
    const QString format = QFileInfo(name).suffix().toLower();
    // Written beside and renamed, so that a broken run leaves no half picture.
    const QString path = outputFolder + "/" + name;
    const QString partial = path + QStringLiteral(".part");
    QImageWriter writer(partial, format.toLatin1());
    if (!writer.write(picture.convertToFormat(QImage::Format_ARGB32)))
        return Fail(QStringLiteral("cannot write %1: %2").arg(partial, writer.errorString()));
    QFile::remove(path);
    if (!QFile::rename(partial, path)) return Fail(QStringLiteral("cannot rename %1").arg(partial));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 4) {
        Fail(QStringLiteral("usage: picturemaker <table> <theme folder> <output folder>"));
        return 2;
    }
    QFile table(arguments[1]);
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text)) {
        Fail(QStringLiteral("cannot read %1").arg(arguments[1]));
        return 1;
    }
    const TThemeIcons theme(arguments[2]);
    if (!QDir().mkpath(arguments[3])) {
        Fail(QStringLiteral("cannot make %1").arg(arguments[3]));
        return 1;
    }
    bool ok = true;
    QStringList made;
    QTextStream lines(&table);
    for (int number = 1; !lines.atEnd(); ++number) {
        const std::optional<TPictureLine> line = ParseLine(lines.readLine(), number, ok);
        if (!line) continue;
        if (!Make(*line, theme, arguments[3])) ok = false;
        made.append(FileName(*line));
    }
    // A picture struck from the table does not linger beside the program.
    QDir output(arguments[3]);
    for (const QString& name : output.entryList({QStringLiteral("*.png"), QStringLiteral("*.ico")}, QDir::Files))
        if (!made.contains(name)) output.remove(name);
    return ok ? 0 : 1;
}
