#pragma once
// The cloud list's geometry as CloudContactsScreen.qml states it, for the model's tests that stand
// in for the screen (cloud_contacts_screen_test.cpp checks that the screen hands these values).

#include "features/contacts/presentation/cloud_contacts_screen_model.h"

namespace quillmarsh::testing {

inline constexpr cloud_screen::Geometry kScreenGeometry{.cardHeight = 72,
                                                        .gap = 12,
                                                        .columnPitch = 492,
                                                        .cacheExtent = 600,
                                                        .headingHeight = 68,
                                                        .footerPartHeight = 40,
                                                        .footerPadding = 8,
                                                        .panelBaseHeight = 104,
                                                        .panelRowHeight = 36,
                                                        .endHeight = 24};

}  // namespace quillmarsh::testing
