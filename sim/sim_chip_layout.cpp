/*
 * Builds the chip tables for each supported board layout, from which the layout check and the line
 * count are both answered. layout_chips matches the layout string and assembles the chips afresh
 * on each call, taking the longer name lists from the helpers above it. No state is kept between
 * calls, so a layout is changed in one place. In each table one chip has the header flag set, and
 * each names vector is as long as that chip's line count, with an empty string for a line without
 * a name.
 */
#include "sim_chip_layout.h"

namespace {

// RP1's 54 lines: the header's GPIO0-27, then the board's own signals.
constexpr unsigned kRp1Lines = 54;
constexpr unsigned kRp1LastHeaderLine = 27;

// Works on its own copy and returns it. Both ends are included, and the vector must already hold
// more than `to` entries, since the loop assigns by index and does not grow it.
std::vector<std::string> numbered_names(std::vector<std::string> names, unsigned from,
                                        unsigned to) {
    for (unsigned gpio = from; gpio <= to; ++gpio) {
        names[gpio] = "GPIO" + std::to_string(gpio);
    }
    return names;
}

// The Raspberry Pi 4's device tree names its 58 lines so; its header's GPIO4
// is GPIO_GCLK, and 2, 3, 7-11, 14 and 15 carry their function's name.
std::vector<std::string> pi4_names() {
    // clang-format off
    return {"ID_SDA", "ID_SCL", "SDA1", "SCL1", "GPIO_GCLK",
            "GPIO5", "GPIO6", "SPI_CE1_N", "SPI_CE0_N", "SPI_MISO",
            "SPI_MOSI", "SPI_SCLK", "GPIO12", "GPIO13", "TXD1",
            "RXD1", "GPIO16", "GPIO17", "GPIO18", "GPIO19",
            "GPIO20", "GPIO21", "GPIO22", "GPIO23", "GPIO24",
            "GPIO25", "GPIO26", "GPIO27", "RGMII_MDIO", "RGMIO_MDC",
            "CTS0", "RTS0", "TXD0", "RXD0", "SD1_CLK",
            "SD1_CMD", "SD1_DATA0", "SD1_DATA1", "SD1_DATA2", "SD1_DATA3",
            "PWM0_MISO", "PWM1_MOSI", "STATUS_LED_G_CLK", "SPIFLASH_CE_N", "SDA0",
            "SCL0", "RGMII_RXCLK", "RGMII_RXCTL", "RGMII_RXD0", "RGMII_RXD1",
            "RGMII_RXD2", "RGMII_RXD3", "RGMII_TXCLK", "RGMII_TXCTL", "RGMII_TXD0",
            "RGMII_TXD1", "RGMII_TXD2", "RGMII_TXD3"};
    // clang-format on
}

std::vector<std::string> rp1_names() {
    std::vector<std::string> names(kRp1Lines);
    names[0] = "ID_SDA";
    names[1] = "ID_SCL";
    names = numbered_names(names, 2, kRp1LastHeaderLine);
    const char *rest[] = {"PCIE_RP1_WAKE",     "FAN_TACH",
                          "HOST_SDA",          "HOST_SCL",
                          "ETH_RST_N",         "",
                          "CD0_IO0_MICCLK",    "CD0_IO0_MICDAT0",
                          "RP1_PCIE_CLKREQ_N", "",
                          "CD0_SDA",           "CD0_SCL",
                          "CD1_SDA",           "CD1_SCL",
                          "USB_VBUS_EN",       "USB_OC_N",
                          "RP1_STAT_LED",      "FAN_PWM",
                          "CD1_IO0_MICCLK",    "2712_WAKE",
                          "CD1_IO1_MICDAT1",   "EN_MAX_USB_CUR"};
    for (size_t i = 0; i < sizeof rest / sizeof rest[0]; ++i) {
        names[kRp1LastHeaderLine + 1 + i] = rest[i];
    }
    return names;
}

// The BCM2712's own chips; line 4 of the first is the boot flash's clock,
// which a program that goes by line numbers alone would drive.
std::vector<BoardChip> pi5_soc_chips(unsigned first_number) {
    std::vector<std::string> boot(32);
    boot[1] = "2712_BOOT_CS_N";
    boot[2] = "2712_BOOT_MISO";
    boot[3] = "2712_BOOT_MOSI";
    boot[4] = "2712_BOOT_SCLK";
    // The four chips take consecutive numbers from first_number: 0 to 3 in the old numbering, 10
    // to 13 in the new.
    return {
        {first_number, "gpio-brcmstb@107d508500", 32, boot, false, true},
        {first_number + 1, "gpio-brcmstb@107d508520", 4, std::vector<std::string>(4), false, true},
        {first_number + 2, "gpio-brcmstb@107d517c00", 17, std::vector<std::string>(17), false,
         true},
        {first_number + 3, "gpio-brcmstb@107d517c20", 6, std::vector<std::string>(6), false, true}};
}

} // namespace

std::vector<BoardChip> layout_chips(const std::string &layout) {
    if (layout == "pi4") {
        return {{0, "pinctrl-bcm2711", 58, pi4_names(), true, true},
                {1,
                 "raspberrypi-exp-gpio",
                 8,
                 {"BT_ON", "WL_ON", "PWR_LED_OFF", "GLOBAL_RESET", "VDD_SD_IO_SEL", "CAM_GPIO",
                  "SD_PWR_ON", "SD_OC_N"},
                 false,
                 false}};
    }
    if (layout == "pi5-old") {
        std::vector<BoardChip> chips = pi5_soc_chips(0);
        chips.push_back({4, "pinctrl-rp1", kRp1Lines, rp1_names(), true, true});
        return chips;
    }
    if (layout == "pi5-new") {
        std::vector<BoardChip> chips = {{0, "pinctrl-rp1", kRp1Lines, rp1_names(), true, true}};
        for (BoardChip &soc : pi5_soc_chips(10)) {
            chips.push_back(soc);
        }
        return chips;
    }
    // The empty result is what marks a layout as unknown to chip_layout_known.
    return {};
}

bool chip_layout_known(const std::string &layout) {
    return !layout_chips(layout).empty();
}

unsigned chip_line_count(const std::string &layout, unsigned chip) {
    // Compares numbers rather than indexing, because numbers can have gaps: in "pi5-new" chip 10
    // is the second entry and has 32 lines, while chip 1 does not exist and gives 0.
    for (const BoardChip &board_chip : layout_chips(layout)) {
        if (board_chip.number == chip) {
            return board_chip.lines;
        }
    }
    return 0;
}
