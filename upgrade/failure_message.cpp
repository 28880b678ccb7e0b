/*
 * Builds the Chinese text shown after a failed upgrade by appending the product title, the web
 * site and, only when it is not empty, the reason to fixed instructions; it displays nothing
 * itself.
 */
#include "upgrade/failure_message.h"

#include "common/product.h"

namespace marvix {

std::u16string upgradeFailedMessage(std::u16string_view webSite, std::u16string_view reason) {
    std::u16string text = u"\t\t\t此次软件升级失败\n\n";
    text += u"（提示：若在升级过程中出现操作系统的提示框，为了避免升级失败，请点击 运行 按钮）\n\n";
    text += u"对于升级失败的处理办法：\n";
    text += u"1.在下次登录软件时，再升级\n";
    text += u"2.在 电脑上的下载文件夹中 找到 ";
    text += kProductTitle;
    text += u" ,然后双击它进行升级安装（安装前请关闭运行的此软件）\n";
    text += u"3.上官网下载最新版本（官网网址：";
    text += webSite;
    text += u"），下载完后进行手动升级安装（安装前请关闭运行的此软件）\n";
    if (!reason.empty()) {
        text += u"\n原因：";
        text += reason;
        text += u"\n";
    }
    return text;
}

} // namespace marvix
