// Process data between the object directory and the software master's
// process images.
#include <cstdio>
#include <string>

#include "canopen/stack/CanopenMaster.h"
#include "canopen/stack/ProcessImage.h"
#include "trace/Trace.h"

namespace canopen {

namespace {

void dump(const char* heading, const std::array<uint8_t, 64>& image) {
    std::string text = "\r\n";
    text += heading;
    text += "\r\n";
    for (int i = 0; i < 32; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "%02x ", image[static_cast<size_t>(i)]);
        text += b;
        if (i % 16 == 15)
            text += "\r\n";
    }
    Trace("%s", text.c_str());
}

} // namespace

const std::vector<ImagePlace>& CanopenMaster::InputPlacesTaken() {
    m_inPlacesTaken.clear();
    for (size_t i = 0; i < m_inPlaces.size(); ++i)
        if (m_inPlacePdo[i] != kSuperseded && m_rpdoArrived.test(m_inPlacePdo[i]))
            m_inPlacesTaken.push_back(m_inPlaces[i]);
    return m_inPlacesTaken;
}

void CanopenMaster::DoPZDUpdate(CObjectDirectory& od, bool force) {
    ProcessImages images;
    images.owner = "CCANopenPCAN";
    images.output = m_outImage;
    images.outputPlaces = m_outPlaces;
    images.input = m_inImage;
    images.inputPlaces = InputPlacesTaken();
    // The frames carry the images in the stack's steps; between the two
    // halves the images are only traced.
    ExchangeProcessImages(od, force, images, [this] {
        if (GetTraceLevel() >= 3) {
            if (!m_rpdoList.empty())
                dump("abOutData:", m_inImage);
            if (!m_tpdoList.empty())
                dump("abInData:", m_outImage);
        }
        return true;
    });
}

} // namespace canopen
