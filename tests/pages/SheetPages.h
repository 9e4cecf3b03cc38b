// The sheet's four pages as the control makes them, for the window tests
// that open the whole sheet: installed while an object of this class
// lives, taken away with it.
#pragma once
#include <string>

#include "control/dialogs/Property.h"
#include "pages/ODViewPageWidget.h"
#include "pages/PVPageWidget.h"
#include "pages/PositionPageWidget.h"
#include "pages/ServicePageWidget.h"

namespace drivefake {

class SheetPages {
public:
    // profileTable: the positioning page's table of drive profiles.
    explicit SheetPages(const std::string& profileTable) {
        CProperty::SetPageFactory(SheetPage::Positioning, [profileTable](CObjectDirectory& od, QWidget* parent) {
            return pages::createPositionPageWidget(od, parent, profileTable, {});
        });
        CProperty::SetPageFactory(SheetPage::ProfileVelocity, pages::createPVPageWidget);
        CProperty::SetPageFactory(SheetPage::ObjectDirectory, pages::createODViewPageWidget);
        CProperty::SetPageFactory(SheetPage::Service, pages::createServicePageWidget);
    }
    ~SheetPages() {
        for (SheetPage page :
             {SheetPage::Service, SheetPage::ObjectDirectory, SheetPage::Positioning, SheetPage::ProfileVelocity})
            CProperty::SetPageFactory(page, {});
    }
    SheetPages(const SheetPages&) = delete;
    SheetPages& operator=(const SheetPages&) = delete;
};

} // namespace drivefake
