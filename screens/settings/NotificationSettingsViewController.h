#pragma once

#include "kitui/QVPickerView.h"
#include "ns/Date.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

#include <array>
#include <memory>
#include <string>

namespace ui {
class DatePicker;
class ImageView;
} // namespace ui

// The reminder-time screen: the evening summary's time of day and how long before an exam or a
// class its reminder comes. A three-row table lists the values; below it the time picker (first
// row) or a wheel of five advance intervals (second and third rows) edits the selected one. Every
// change is stored in the user defaults at once.
class NotificationSettingsViewController : public ui::ViewController,
                                           public ui::TableViewDataSource,
                                           public ui::TableViewDelegate,
                                           public QVPickerViewDataSource,
                                           public QVPickerViewDelegate {
public:
    // The advance intervals the wheel offers, in seconds.
    static constexpr std::array<double, 5> kIntervals { 0, 600, 900, 1800, 3600 };
    // "On time", or the hours and minutes of `seconds` in advance.
    static std::string intervalText(double seconds);

    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    const std::shared_ptr<ui::DatePicker>& datePicker() const { return m_datePicker; }
    const std::shared_ptr<QVPickerView>& pickerView() const { return m_pickerView; }
    ns::Date date() const { return m_date; }
    double interval() const { return m_interval; }
    double beginInterval() const { return m_beginInterval; }

    void datePickerValueChanged();

    // Table.
    int numberOfRows(ui::TableView&, int) override { return 3; }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    void didSelectRow(ui::TableView&, ui::IndexPath) override;
    // Wheel.
    int numberOfComponentsInPickerView(QVPickerView&) override { return 1; }
    int numberOfRowsInComponent(QVPickerView&, int) override { return int(kIntervals.size()); }
    std::optional<std::string> titleForRow(QVPickerView&, int row, int component) override;
    void didSelectRow(QVPickerView&, int row, int component) override;

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    std::string className() const override { return "NotificationSettingsViewController"; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    std::shared_ptr<ui::TableView> m_tableView;
    std::shared_ptr<ui::DatePicker> m_datePicker;
    std::shared_ptr<QVPickerView> m_pickerView;
    std::shared_ptr<ui::ImageView> m_datePickerBackgroundView;
    ns::Date m_date;
    double m_interval { 0 };
    double m_beginInterval { 0 };
};
