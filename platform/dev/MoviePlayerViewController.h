#pragma once

#include "ui/ViewController.h"

#include <memory>
#include <string>

namespace ui {
class Button;
class Label;
} // namespace ui

namespace dev {

// The device's movie player: a black screen naming the movie it plays, with a Done button that
// ends it. Nothing is decoded; playing is a state the screen shows.
class MoviePlayerViewController : public ui::ViewController {
public:
    explicit MoviePlayerViewController(std::string contentURL)
        : m_contentURL(std::move(contentURL))
    {
    }

    const std::string& contentURL() const { return m_contentURL; }
    bool isPlaying() const { return m_playing; }
    void play();
    void stop();
    // The user's Done: stops and dismisses the player.
    void done();

    std::string className() const override { return "MPMoviePlayerViewController"; }

protected:
    void viewDidLoad() override;

private:
    void update();

    std::string m_contentURL;
    bool m_playing { false };
    std::shared_ptr<ui::Label> m_label;
    std::shared_ptr<ui::Button> m_done;
};

} // namespace dev
